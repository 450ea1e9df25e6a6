#include "service/tun_coalesce.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/tun_frame_cut.h"
#include "tests/service/tun_test_packet.h"

namespace {

using qntest::TcpSeg;
using Bytes = std::vector<uint8_t>;

// A queued entry: the virtio-net header, then the packet. With Partial, the checksum is left for
// the kernel to complete (the field holds the pseudo-header sum), as a locally sent segment is.
Bytes Entry(const Bytes &Pkt, bool Partial = false)
{
    QNENV_VNET_HDR vh = {};
    Bytes p = Pkt;
    if (Partial) {
        const uint32_t l3 = (p[0] >> 4) == 6 ? 40 : (p[0] & 0x0f) * 4U;
        vh.Flags = QNENV_VNET_HDR_F_NEEDS_CSUM;
        vh.CsumStart = static_cast<uint16_t>(l3);
        vh.CsumOffset = 16;
        qntest::PutBe(p, l3 + 16, qntest::TcpPseudoSum(p.data(), static_cast<uint32_t>(p.size() - l3)), 2);
    }
    Bytes e(sizeof(vh) + p.size());
    memcpy(e.data(), &vh, sizeof(vh));
    memcpy(e.data() + sizeof(vh), p.data(), p.size());
    return e;
}

Bytes Seg(TcpSeg S, bool Partial = false)
{
    return Entry(qntest::Tcp(S), Partial);
}

struct Frame {
    Bytes Data;
    uint32_t Packets;
};

void Collect(void *Ctx, const struct iovec *Iov, int IovCnt, uint32_t Packets)
{
    Frame f;
    for (int i = 0; i < IovCnt; i++) {
        const uint8_t *b = static_cast<const uint8_t *>(Iov[i].iov_base);
        f.Data.insert(f.Data.end(), b, b + Iov[i].iov_len);
    }
    f.Packets = Packets;
    static_cast<std::vector<Frame> *>(Ctx)->push_back(f);
}

using qntest::Completed;

// The packets the kernel cuts a frame into, checking on the way that the frame is one the kernel
// takes as it was meant (tun_frame_cut.h).
std::vector<Bytes> Segments(const Frame &F, const std::string &Ctx)
{
    std::vector<Bytes> out;
    std::string why;
    EXPECT_TRUE(qntest::CutFrame(F.Data, &out, &why)) << Ctx << ": " << why;
    EXPECT_EQ(F.Packets, out.size()) << Ctx;
    return out;
}

struct Case {
    const char *Name;
    std::vector<Bytes> In;
    // The frames expected, in the order written, each as the indexes of the packets it holds.
    std::vector<std::vector<int>> Frames;
};

// N segments of one flow, Size bytes each, from sequence number Seq on; Tweak changes each.
template <typename F>
std::vector<Bytes> Segs(int N, size_t Size, F Tweak, uint32_t Seq = 1000)
{
    std::vector<Bytes> v;
    for (int i = 0; i < N; i++) {
        TcpSeg s;
        s.Seq = Seq;
        s.Id = static_cast<uint16_t>(100 + i);
        s.Payload = std::string(Size, static_cast<char>('a' + i % 26));
        bool partial = false;
        Tweak(i, s, partial);
        Seq += static_cast<uint32_t>(s.Payload.size());
        v.push_back(Seg(s, partial));
    }
    return v;
}

std::vector<Bytes> Segs(int N, size_t Size)
{
    return Segs(N, Size, [](int, TcpSeg &, bool &) {});
}

std::vector<int> Range(int From, int To)
{
    std::vector<int> v;
    for (int i = From; i < To; i++)
        v.push_back(i);
    return v;
}

const std::string kTs1("\x01\x01\x08\x0a\x00\x00\x00\x10\x00\x00\x00\x20", 12);
const std::string kTs2("\x01\x01\x08\x0a\x00\x00\x00\x11\x00\x00\x00\x20", 12);

std::vector<Case> Cases()
{
    std::vector<Case> c;
    c.push_back({"contiguous run, shorter last",
                 Segs(5, 1000,
                      [](int i, TcpSeg &s, bool &) {
                          if (i == 4)
                              s.Payload.resize(300);
                      }),
                 {{0, 1, 2, 3, 4}}});
    c.push_back({"one segment alone leaves as it came", Segs(1, 1400), {{0}}});
    c.push_back({"gap in the sequence",
                 Segs(4, 1000,
                      [](int i, TcpSeg &s, bool &) {
                          if (i >= 2)
                              s.Seq += 1;
                      }),
                 {{0, 1}, {2, 3}}});
    {
        std::vector<Bytes> v = Segs(3, 1000);
        std::swap(v[1], v[2]);
        c.push_back({"out of order keeps its order", v, {{0}, {1}, {2}}});
    }
    {
        std::vector<Bytes> v = Segs(3, 1000);
        v.insert(v.begin() + 2, v[1]);
        // The copy starts a frame again; what follows it in order joins it.
        c.push_back({"a retransmitted segment", v, {{0, 1}, {2, 3}}});
    }
    c.push_back({"a larger segment after a smaller one",
                 Segs(4, 1000,
                      [](int i, TcpSeg &s, bool &) {
                          if (i == 1)
                              s.Payload.resize(500);
                      }),
                 {{0, 1}, {2, 3}}});
    c.push_back({"PSH ends a frame",
                 Segs(5, 1000,
                      [](int i, TcpSeg &s, bool &) {
                          if (i == 1 || i == 2)
                              s.Flags |= 0x08;
                      }),
                 {{0, 1}, {2}, {3, 4}}});
    for (uint8_t flags : {0x11 /* FIN */, 0x12 /* SYN */, 0x14 /* RST */, 0x30 /* URG */, 0x90 /* CWR */}) {
        c.push_back({"a segment with FIN, SYN, RST, URG or CWR leaves alone",
                     Segs(4, 1000,
                          [flags](int i, TcpSeg &s, bool &) {
                              if (i == 2)
                                  s.Flags = flags;
                          }),
                     {{0, 1}, {2}, {3}}});
    }
    c.push_back(
        {"ECE on every segment merges", Segs(3, 1000, [](int, TcpSeg &s, bool &) { s.Flags |= 0x40; }), {{0, 1, 2}}});
    c.push_back({"ECE on one segment",
                 Segs(3, 1000,
                      [](int i, TcpSeg &s, bool &) {
                          if (i == 1)
                              s.Flags |= 0x40;
                      }),
                 {{0}, {1}, {2}}});
    c.push_back({"a pure ACK between",
                 Segs(4, 1000,
                      [](int i, TcpSeg &s, bool &) {
                          if (i == 2)
                              s.Payload.clear();
                      }),
                 {{0, 1}, {2}, {3}}});
    c.push_back({"another ACK number",
                 Segs(4, 1000, [](int i, TcpSeg &s, bool &) { s.Ack = i < 2 ? 77 : 78; }),
                 {{0, 1}, {2, 3}}});
    c.push_back({"another window",
                 Segs(3, 1000, [](int i, TcpSeg &s, bool &) { s.Window = i < 2 ? 500 : 501; }),
                 {{0, 1}, {2}}});
    c.push_back(
        {"same timestamps merge", Segs(3, 1000, [](int, TcpSeg &s, bool &) { s.Options = kTs1; }), {{0, 1, 2}}});
    c.push_back({"a new timestamp starts a frame",
                 Segs(4, 1000, [](int i, TcpSeg &s, bool &) { s.Options = i < 2 ? kTs1 : kTs2; }),
                 {{0, 1}, {2, 3}}});
    c.push_back({"options of another length",
                 Segs(3, 1000,
                      [](int i, TcpSeg &s, bool &) {
                          if (i == 1)
                              s.Options = std::string("\x01\x01\x01\x01", 4);
                      }),
                 {{0}, {1}, {2}}});
    c.push_back({"checksums left to the kernel merge, also beside complete ones",
                 Segs(4, 1000, [](int i, TcpSeg &, bool &p) { p = i != 2; }),
                 {{0, 1, 2, 3}}});
    {
        std::vector<Bytes> v = Segs(4, 1000);
        v[2][sizeof(QNENV_VNET_HDR) + 60] ^= 0x20; // payload damaged: its checksum no longer holds
        c.push_back({"a damaged segment leaves alone for the kernel to drop", v, {{0, 1}, {2}, {3}}});
        std::vector<Bytes> w = Segs(3, 1000);
        w[1][sizeof(QNENV_VNET_HDR) + 11] ^= 1; // IPv4 header checksum
        c.push_back({"a damaged IPv4 header", w, {{0}, {1}, {2}}});
    }
    c.push_back({"IPv6 run",
                 Segs(4, 1200,
                      [](int i, TcpSeg &s, bool &p) {
                          s.V6 = true;
                          p = i == 0;
                      }),
                 {{0, 1, 2, 3}}});
    c.push_back({"IPv6 flow label changes",
                 Segs(4, 1200,
                      [](int i, TcpSeg &s, bool &) {
                          s.V6 = true;
                          s.FlowLabel = i < 2 ? 5 : 6;
                      }),
                 {{0, 1}, {2, 3}}});
    c.push_back({"IPv6 hop limit changes",
                 Segs(3, 1200,
                      [](int i, TcpSeg &s, bool &) {
                          s.V6 = true;
                          s.Ttl = i == 2 ? 63 : 64;
                      }),
                 {{0, 1}, {2}}});
    c.push_back(
        {"IPv4 TTL changes", Segs(3, 1000, [](int i, TcpSeg &s, bool &) { s.Ttl = i == 2 ? 63 : 64; }), {{0, 1}, {2}}});
    c.push_back({"IPv4 ECN mark on one",
                 Segs(3, 1000, [](int i, TcpSeg &s, bool &) { s.Tos = i == 1 ? 3 : 2; }),
                 {{0}, {1}, {2}}});
    c.push_back(
        {"without DF the IDs count up", Segs(3, 1000, [](int, TcpSeg &s, bool &) { s.Df = false; }), {{0, 1, 2}}});
    c.push_back({"without DF an ID that jumps",
                 Segs(3, 1000,
                      [](int i, TcpSeg &s, bool &) {
                          s.Df = false;
                          if (i == 2)
                              s.Id = 500;
                      }),
                 {{0, 1}, {2}}});
    c.push_back({"DF on some only", Segs(3, 1000, [](int i, TcpSeg &s, bool &) { s.Df = i != 1; }), {{0}, {1}, {2}}});
    c.push_back(
        {"IPv4 options", Segs(3, 1000, [](int i, TcpSeg &s, bool &) { s.IpOption = i == 1; }), {{0}, {1}, {2}}});
    c.push_back({"a fragment", Segs(3, 1000, [](int i, TcpSeg &s, bool &) { s.Mf = i == 1; }), {{0}, {1}, {2}}});
    {
        // Two flows (the second by its port) and an IPv6 one, interleaved: each keeps its own order.
        std::vector<Bytes> v;
        for (int i = 0; i < 3; i++) {
            for (int f = 0; f < 3; f++) {
                TcpSeg s;
                s.V6 = f == 2;
                s.Sport = static_cast<uint16_t>(40000 + f);
                s.Seq = 1000 + 900 * i;
                s.Id = static_cast<uint16_t>(i);
                s.Payload = std::string(900, static_cast<char>('A' + f * 3 + i));
                v.push_back(Seg(s));
            }
        }
        c.push_back({"mixed flows", v, {{0, 3, 6}, {1, 4, 7}, {2, 5, 8}}});
    }
    {
        std::vector<Bytes> v = Segs(2, 1000);
        v.push_back(Entry(qntest::Ipv4Udp(0x0a4d0002, 0x0a4d0001, 5000, 4000, "between")));
        std::vector<Bytes> w = Segs(
            2, 1000, [](int, TcpSeg &, bool &) {}, 3000);
        v.insert(v.end(), w.begin(), w.end());
        c.push_back({"a datagram between sends what came before it", v, {{0, 1}, {2}, {3, 4}}});
    }
    {
        std::vector<Bytes> v = Segs(2, 1000);
        TcpSeg other;
        other.Sport = 40001;
        other.Payload = "other";
        other.Flags = 0x11;
        v.push_back(Seg(other));
        std::vector<Bytes> w = Segs(
            2, 1000, [](int, TcpSeg &, bool &) {}, 3000);
        v.insert(v.end(), w.begin(), w.end());
        c.push_back({"another flow's FIN between", v, {{0, 1}, {2}, {3, 4}}});
    }
    {
        // Nine flows: the ninth sends the oldest frame, the others go on collecting.
        std::vector<Bytes> v;
        for (int f = 0; f < 9; f++) {
            TcpSeg s;
            s.Sport = static_cast<uint16_t>(40000 + f);
            s.Payload = std::string(1000, 'x');
            v.push_back(Seg(s));
        }
        TcpSeg s;
        s.Sport = 40001;
        s.Seq = 2000;
        s.Id = 2;
        s.Payload = std::string(1000, 'y');
        v.push_back(Seg(s));
        c.push_back({"a ninth flow", v, {{0}, {1, 9}, {2}, {3}, {4}, {5}, {6}, {7}, {8}}});
    }
    {
        // 1400-byte segments: 46 fit below 64 KiB with 40 bytes of headers.
        std::vector<int> rest = Range(46, 50);
        c.push_back({"64 KiB cap", Segs(50, 1400), {Range(0, 46), rest}});
        c.push_back({"segment count cap", Segs(70, 100), {Range(0, 64), Range(64, 70)}});
    }
    {
        // A frame already made for segmentation goes as it is.
        std::vector<Bytes> v = Segs(3, 1000);
        QNENV_VNET_HDR vh;
        memcpy(&vh, v[1].data(), sizeof(vh));
        vh.Flags = QNENV_VNET_HDR_F_NEEDS_CSUM;
        vh.CsumStart = 20;
        vh.CsumOffset = 16;
        vh.GsoType = QNENV_VNET_HDR_GSO_TCPV4;
        vh.GsoSize = 500;
        vh.HdrLen = 40;
        memcpy(v[1].data(), &vh, sizeof(vh));
        Bytes &p = v[1];
        qntest::PutBe(p, sizeof(vh) + 36, 0, 2);
        const uint32_t pseudo = qntest::TcpPseudoSum(p.data() + sizeof(vh), 1020);
        qntest::PutBe(p, sizeof(vh) + 36, pseudo, 2);
        c.push_back({"a frame for segmentation between", v, {{0}, {1}, {2}}});
    }
    {
        // The kernel completes a partial sum from what the field holds: one that is not the
        // pseudo-header's would come out wrong alone but right in a merged frame.
        std::vector<Bytes> v = Segs(3, 1000, [](int, TcpSeg &, bool &partial) { partial = true; });
        v[1][sizeof(QNENV_VNET_HDR) + 36] ^= 0x01;
        c.push_back({"a partial sum that is not the pseudo-header's", v, {{0}, {1}, {2}}});
    }
    {
        // Without URG nobody reads it, but a merged segment would come back with the first's.
        std::vector<Bytes> v = Segs(3, 1000, [](int, TcpSeg &, bool &partial) { partial = true; });
        v[2][sizeof(QNENV_VNET_HDR) + 39] = 0x12;
        c.push_back({"another urgent pointer", v, {{0, 1}, {2}}});
    }
    return c;
}

// Each case's packets through one coalescer (flushed at the end): the frames written hold the
// expected packets, and the segments the kernel cuts them into are exactly those packets.
TEST(TunCoalescer, MergesOnlyWhatTheKernelWouldAndKeepsEachFlowsOrder)
{
    for (const Case &k : Cases()) {
        std::vector<Frame> out;
        QNEnv_TunCoalescer c(Collect, &out);
        for (const Bytes &e : k.In)
            c.Add(e.data(), static_cast<uint32_t>(e.size()));
        c.Flush();
        ASSERT_EQ(k.Frames.size(), out.size()) << k.Name;
        uint64_t merged = 0;
        for (size_t f = 0; f < out.size(); f++) {
            const std::string ctx = std::string(k.Name) + ", frame " + std::to_string(f);
            const std::vector<int> &want = k.Frames[f];
            ASSERT_EQ(want.size(), out[f].Packets) << ctx;
            if (want.size() == 1) {
                EXPECT_EQ(k.In[want[0]], out[f].Data) << ctx << ": a packet alone is written unchanged";
                continue;
            }
            merged += want.size();
            const std::vector<Bytes> segs = Segments(out[f], ctx);
            ASSERT_EQ(want.size(), segs.size()) << ctx;
            for (size_t i = 0; i < segs.size(); i++)
                EXPECT_EQ(Completed(k.In[want[i]]), segs[i]) << ctx << ", segment " << i;
        }
        EXPECT_EQ(merged, c.MergedPackets()) << k.Name;
    }
}

// A coalescer keeps nothing across a flush: the next packets never join frames already written.
TEST(TunCoalescer, FlushEndsEveryFrame)
{
    std::vector<Frame> out;
    QNEnv_TunCoalescer c(Collect, &out);
    const std::vector<Bytes> v = Segs(4, 1000);
    c.Add(v[0].data(), static_cast<uint32_t>(v[0].size()));
    c.Add(v[1].data(), static_cast<uint32_t>(v[1].size()));
    EXPECT_TRUE(out.empty()) << "held until something ends the frame";
    c.Flush();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(2u, out[0].Packets);
    c.Add(v[2].data(), static_cast<uint32_t>(v[2].size()));
    c.Add(v[3].data(), static_cast<uint32_t>(v[3].size()));
    c.Flush();
    c.Flush();
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(2u, out[1].Packets);
    EXPECT_EQ(2u, c.MergedFrames());
}

// A datagram's entry; with Partial, its checksum is left for the kernel to complete (the field
// holds the pseudo-header sum), as the datapath leaves a tunnel packet's.
Bytes Datagram(TcpSeg S, bool Partial = false)
{
    Bytes p = qntest::Udp(S);
    QNENV_VNET_HDR vh = {};
    if (Partial) {
        const uint32_t l3 = S.V6 ? 40 : 20;
        vh.Flags = QNENV_VNET_HDR_F_NEEDS_CSUM;
        vh.CsumStart = static_cast<uint16_t>(l3);
        vh.CsumOffset = 6;
        qntest::PutBe(p, l3 + 6, qntest::TcpPseudoSum(p.data(), static_cast<uint32_t>(p.size() - l3), 17), 2);
    }
    Bytes e(sizeof(vh) + p.size());
    memcpy(e.data(), &vh, sizeof(vh));
    memcpy(e.data() + sizeof(vh), p.data(), p.size());
    return e;
}

// The datagrams the kernel cuts a UDP frame into.
std::vector<Bytes> Datagrams(const Frame &F, const std::string &Ctx)
{
    QNENV_VNET_HDR vh;
    memcpy(&vh, F.Data.data(), sizeof(vh));
    EXPECT_EQ(QNENV_VNET_HDR_GSO_UDP_L4, vh.GsoType) << Ctx;
    return Segments(F, Ctx);
}

// N datagrams of one flow, Size payload bytes each; Tweak changes each (and may leave its
// checksum to the kernel).
template <typename F>
std::vector<Bytes> Dgrams(int N, size_t Size, F Tweak)
{
    std::vector<Bytes> v;
    for (int i = 0; i < N; i++) {
        TcpSeg s;
        s.Sport = 4790;
        s.Dport = 4790;
        s.Id = static_cast<uint16_t>(300 + i);
        s.Payload = std::string(Size, static_cast<char>('A' + i % 26));
        bool partial = false;
        Tweak(i, s, partial);
        v.push_back(Datagram(s, partial));
    }
    return v;
}

// The datapath's own datagrams towards the network merge where the device takes UDP segmentation,
// and only where segmentation gives back exactly the datagrams handed over; towards the host, and
// whatever the kernel could not cut back the same, each leaves alone and as it came.
TEST(TunCoalescer, OutwardDatagramsMergeIntoFramesThatCutBackExactly)
{
    struct UCase {
        const char *Name;
        std::vector<Bytes> In;
        bool Outward;
        std::vector<std::vector<int>> Frames;
    };
    auto none = [](int, TcpSeg &, bool &) {};
    std::vector<UCase> cases = {
        {"one flow, shorter last",
         Dgrams(5, 1000,
                [](int i, TcpSeg &s, bool &) {
                    if (i == 4)
                        s.Payload.resize(300);
                }),
         true,
         {{0, 1, 2, 3, 4}}},
        {"IPv6, checksums left to the kernel",
         Dgrams(3, 1200,
                [](int, TcpSeg &s, bool &partial) {
                    s.V6 = true;
                    partial = true;
                }),
         true,
         {{0, 1, 2}}},
        {"towards the host: one by one", Dgrams(3, 1000, none), false, {{0}, {1}, {2}}},
        {"a larger datagram after a smaller one",
         Dgrams(4, 1000,
                [](int i, TcpSeg &s, bool &) {
                    if (i == 1)
                        s.Payload.resize(500);
                }),
         true,
         {{0, 1}, {2, 3}}},
        {"IPv4 without DF: only successive IDs",
         Dgrams(4, 800,
                [](int i, TcpSeg &s, bool &) {
                    s.Df = false;
                    if (i >= 2)
                        s.Id = static_cast<uint16_t>(s.Id + 7);
                }),
         true,
         {{0, 1}, {2, 3}}},
        {"IPv4 with DF: only successive IDs too",
         Dgrams(4, 800,
                [](int i, TcpSeg &s, bool &) {
                    if (i >= 2)
                        s.Id = static_cast<uint16_t>(s.Id + 7);
                }),
         true,
         {{0, 1}, {2, 3}}},
        {"different TTLs",
         Dgrams(3, 800,
                [](int i, TcpSeg &s, bool &) {
                    if (i == 2)
                        s.Ttl = 9;
                }),
         true,
         {{0, 1}, {2}}},
    };
    {
        // No checksum at all, and a wrong one: segmentation would write right ones.
        std::vector<Bytes> v = Dgrams(4, 1000, none);
        qntest::PutBe(v[1], sizeof(QNENV_VNET_HDR) + 26, 0, 2);
        v[3].back() ^= 1;
        cases.push_back({"no checksum or a wrong one", v, true, {{0}, {1}, {2}, {3}}});
    }
    for (const UCase &k : cases) {
        std::vector<Frame> out;
        QNEnv_TunCoalescer c(Collect, &out);
        for (const Bytes &e : k.In)
            c.Add(e.data(), static_cast<uint32_t>(e.size()), k.Outward);
        c.Flush();
        ASSERT_EQ(k.Frames.size(), out.size()) << k.Name;
        for (size_t f = 0; f < out.size(); f++) {
            const std::string ctx = std::string(k.Name) + ", frame " + std::to_string(f);
            const std::vector<int> &want = k.Frames[f];
            ASSERT_EQ(want.size(), out[f].Packets) << ctx;
            if (want.size() == 1) {
                EXPECT_EQ(k.In[want[0]], out[f].Data) << ctx << ": a datagram alone is written unchanged";
                continue;
            }
            const std::vector<Bytes> d = Datagrams(out[f], ctx);
            ASSERT_EQ(want.size(), d.size()) << ctx;
            for (size_t i = 0; i < d.size(); i++)
                EXPECT_EQ(Completed(k.In[want[i]]), d[i]) << ctx << ", datagram " << i;
        }
    }
}

// The header fields of a TCP segment or UDP datagram, by their offsets in the packet, to name
// the field a difference lies in.
struct Field {
    uint32_t At;
    uint32_t Len;
    const char *Name;
};
const Field kIpv4Fields[] = {{0, 1, "IPv4 version, header length"},
                             {1, 1, "IPv4 TOS"},
                             {2, 2, "IPv4 total length"},
                             {4, 2, "IPv4 ID"},
                             {6, 2, "IPv4 flags, fragment offset"},
                             {8, 1, "IPv4 TTL"},
                             {9, 1, "IPv4 protocol"},
                             {10, 2, "IPv4 header checksum"},
                             {12, 8, "IPv4 addresses"}};
const Field kIpv6Fields[] = {{0, 4, "IPv6 version, traffic class, flow label"},
                             {4, 2, "IPv6 payload length"},
                             {6, 1, "IPv6 next header"},
                             {7, 1, "IPv6 hop limit"},
                             {8, 32, "IPv6 addresses"}};
const Field kTcpFields[] = {{0, 4, "TCP ports"},      {4, 4, "TCP sequence number"},
                            {8, 4, "TCP ACK number"}, {12, 1, "TCP data offset, reserved bits, AE"},
                            {13, 1, "TCP flags"},     {14, 2, "TCP window"},
                            {16, 2, "TCP checksum"},  {18, 2, "TCP urgent pointer"},
                            {20, 12, "TCP options"}};
const Field kUdpFields[] = {{0, 4, "UDP ports"}, {4, 2, "UDP length"}, {6, 2, "UDP checksum"}};

std::string FieldName(bool V6, bool Udp, uint32_t At)
{
    const uint32_t l3 = V6 ? 40 : 20;
    auto find = [](const Field *F, size_t N, uint32_t Off) -> std::string {
        for (size_t i = 0; i < N; i++)
            if (Off >= F[i].At && Off < F[i].At + F[i].Len)
                return F[i].Name;
        return "?";
    };
    if (At < l3)
        return V6 ? find(kIpv6Fields, 5, At) : find(kIpv4Fields, 9, At);
    return Udp ? find(kUdpFields, 3, At - l3) : find(kTcpFields, 9, At - l3);
}

// Puts right sums back into an entry whose header byte At was changed, apart from a sum that the
// change itself hit: the IPv4 header checksum, and the transport checksum (complete, or the
// pseudo-header sum where the entry leaves it to the kernel).
void Resum(Bytes *E, bool V6, bool Udp, uint32_t At)
{
    const size_t vn = sizeof(QNENV_VNET_HDR);
    QNENV_VNET_HDR vh;
    memcpy(&vh, E->data(), vn);
    Bytes p(E->begin() + static_cast<long>(vn), E->end());
    const uint32_t l3 = V6 ? 40 : 20;
    const uint32_t sumAt = l3 + (Udp ? 6 : 16);
    const uint32_t proto = Udp ? 17 : 6;
    if (!V6 && (At < 10 || At > 11)) {
        qntest::PutBe(p, 10, 0, 2);
        qntest::PutBe(p, 10, 0xffff & ~qntest::InetAdd(p.data(), 20), 2);
    }
    if (At < sumAt || At > sumAt + 1) {
        const uint32_t l4Len = static_cast<uint32_t>(p.size() - l3);
        qntest::PutBe(p, sumAt, 0, 2);
        uint32_t sum = qntest::TcpPseudoSum(p.data(), l4Len, proto);
        if (vh.Flags == 0) {
            sum = 0xffff & ~qntest::InetAdd(&p[l3], l4Len, sum);
            if (Udp && sum == 0)
                sum = 0xffff;
        }
        qntest::PutBe(p, sumAt, sum, 2);
    }
    std::copy(p.begin(), p.end(), E->begin() + static_cast<long>(vn));
}

// Every bit of every header field, changed in the middle one of three packets that would merge
// (IPv4 and IPv6, TCP with timestamps and outward UDP, checksums complete or left to the kernel,
// with and without DF), with its sums put right: what comes out is exactly the three packets
// that went in, whether they merged or not. A frame takes its headers from its first packet, so a
// difference that still merged would come back as the first packet's. Only the ID of an IPv4
// TCP segment with DF may come back as the frame gives it: its receiver reads none.
TEST(TunCoalescer, NoHeaderFieldThatDiffersComesBackAsTheFirstPackets)
{
    const size_t vn = sizeof(QNENV_VNET_HDR);
    int merged = 0;
    for (int variant = 0; variant < 16; variant++) {
        const bool v6 = (variant & 1) != 0, udp = (variant & 2) != 0, partial = (variant & 4) != 0;
        const bool df = (variant & 8) == 0;
        if (v6 && !df)
            continue;
        std::vector<Bytes> base;
        for (int i = 0; i < 3; i++) {
            TcpSeg s;
            s.V6 = v6;
            s.Df = df;
            s.Seq = 1000 + 1000 * i;
            s.Id = static_cast<uint16_t>(100 + i);
            s.Options = udp ? "" : kTs1;
            s.Payload = std::string(1000, static_cast<char>('a' + i));
            base.push_back(udp ? Datagram(s, partial) : Seg(s, partial));
        }
        const uint32_t l3 = v6 ? 40 : 20;
        const uint32_t headers = l3 + (udp ? 8 : 32);
        for (uint32_t at = 0; at <= headers; at++) {
            for (int bit = 0; bit < 8; bit++) {
                // at == headers: the packets as built, which merge into one frame.
                const bool change = at < headers;
                if (change && !v6 && !udp && df && (at == 4 || at == 5))
                    continue;
                const std::string ctx = std::string(v6 ? "IPv6" : "IPv4") + (udp ? " UDP" : " TCP") +
                                        (partial ? ", sums left to the kernel" : "") + (df ? "" : ", no DF") +
                                        (change ? ", byte " + std::to_string(at) + " (" + FieldName(v6, udp, at) +
                                                      ") bit " + std::to_string(bit)
                                                : ", unchanged");
                std::vector<Bytes> in = base;
                if (change) {
                    in[1][vn + at] ^= static_cast<uint8_t>(1U << bit);
                    Resum(&in[1], v6, udp, at);
                }
                std::vector<Frame> out;
                QNEnv_TunCoalescer c(Collect, &out);
                for (const Bytes &e : in)
                    c.Add(e.data(), static_cast<uint32_t>(e.size()), udp);
                c.Flush();
                std::vector<bool> used(in.size(), false);
                size_t count = 0;
                for (const Frame &f : out) {
                    std::vector<Bytes> pkts;
                    if (f.Packets == 1) {
                        // Alone, a packet leaves as it came: compared with its entry.
                        pkts.push_back(f.Data);
                    } else {
                        merged++;
                        for (const Bytes &p : Segments(f, ctx)) {
                            Bytes e(vn, 0);
                            e.insert(e.end(), p.begin(), p.end());
                            pkts.push_back(e);
                        }
                    }
                    for (const Bytes &p : pkts) {
                        count++;
                        bool found = false;
                        for (size_t i = 0; i < in.size() && !found; i++) {
                            const bool same =
                                f.Packets == 1 ? p == in[i] : Bytes(p.begin() + vn, p.end()) == Completed(in[i]);
                            if (!used[i] && same)
                                used[i] = found = true;
                        }
                        EXPECT_TRUE(found)
                            << ctx << ": a packet came out that did not go in (frame of " << f.Packets << ")";
                    }
                }
                EXPECT_EQ(in.size(), count) << ctx;
                if (!change) {
                    EXPECT_EQ(1u, out.size()) << ctx << ": the packets as built merge";
                    break;
                }
            }
        }
    }
    EXPECT_GT(merged, 0);
}

// Short and odd entries are never read past their end and leave as they came.
TEST(TunCoalescer, ShortEntriesLeaveUnchanged)
{
    std::vector<Frame> out;
    QNEnv_TunCoalescer c(Collect, &out);
    const Bytes full = Segs(1, 1000)[0];
    for (size_t len : {size_t{0}, size_t{5}, size_t{10}, size_t{11}, size_t{30}, size_t{49}, size_t{50}, size_t{60}}) {
        Bytes e(full.begin(), full.begin() + static_cast<long>(len));
        out.clear();
        c.Add(e.data(), static_cast<uint32_t>(e.size()));
        c.Flush();
        ASSERT_EQ(1u, out.size()) << len;
        EXPECT_EQ(e, out[0].Data) << len;
    }
}

} // namespace
