// Runs of packets through the TUN writer's coalescer as the datapath hands them over: TCP
// segments and UDP datagrams of a few flows, built with the sequence numbers, sizes, flags, IDs,
// header fields and checksum states the input picks (some then changed byte by byte), between
// entries of arbitrary bytes, towards the host or the network, with flushes between. Every frame
// written is cut back as the kernel cuts it, and every packet must come out exactly once, as it
// went in, with no packet passing an earlier one of its flow. Allowed differences: an IPv4 TCP
// segment with don't-fragment merged into a frame takes its ID from the frame (its receiver reads
// none), and a checksum of all ones may come out as zero (the same sum).
//
// Input: records, each an op byte (low two bits: 0 an entry of raw bytes, 1 a built packet,
// 2 a built packet then changed, 3 a flush; bit 2: towards the network) and its fields.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "service/tun_coalesce.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/service/tun_frame_cut.h"
#include "tests/service/tun_test_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qnfuzz::CheckSays;

constexpr size_t kVnet = sizeof(QNENV_VNET_HDR);
constexpr size_t kMaxEntries = 256;

struct Reader {
    const uint8_t *P;
    size_t N;
    uint8_t U8()
    {
        if (N == 0)
            return 0;
        N--;
        return *P++;
    }
    uint16_t U16()
    {
        const uint16_t hi = U8();
        return static_cast<uint16_t>(hi << 8 | U8());
    }
};

// One flow of built packets and what its next packet continues from.
struct Flow {
    bool V6;
    bool Udp;
    uint16_t Sport, Dport;
    uint32_t NextSeq;
    uint16_t NextId;
};

// An entry handed to the coalescer; Buf holds one byte more than the entry, so that every entry
// (an empty one too) has an address of its own.
struct Entry {
    Bytes Buf;
    size_t Len;
    bool Out;
};

struct Emitted {
    Bytes Data;
    uint32_t Packets;
    std::vector<const uint8_t *> Bases; // the iovecs' buffers, in order
};

void Collect(void *Ctx, const struct iovec *Iov, int IovCnt, uint32_t Packets)
{
    Emitted e;
    e.Packets = Packets;
    for (int i = 0; i < IovCnt; i++) {
        const uint8_t *b = static_cast<const uint8_t *>(Iov[i].iov_base);
        e.Bases.push_back(b);
        e.Data.insert(e.Data.end(), b, b + Iov[i].iov_len);
    }
    static_cast<std::vector<Emitted> *>(Ctx)->push_back(std::move(e));
}

Bytes Built(Reader *R, Flow *F, bool Change)
{
    const uint8_t bits = R->U8();
    qntest::TcpSeg s;
    s.V6 = F->V6;
    s.Sport = F->Sport;
    s.Dport = F->Dport;
    s.Seq = F->NextSeq;
    s.Id = F->NextId;
    if (bits & 0x80) {
        // A gap in the sequence, an ID that does not follow.
        s.Seq += R->U8();
        s.Id = static_cast<uint16_t>(s.Id + R->U8());
    }
    s.Flags =
        static_cast<uint8_t>(0x10 | (bits & 0x01 ? 0x08 : 0) | (bits & 0x02 ? 0x40 : 0) | (bits & 0x04 ? 0x01 : 0));
    if (bits & 0x08)
        s.Options = std::string("\x01\x01\x08\x0a\x00\x00\x00\x10\x00\x00\x00\x20", 12);
    s.Df = (bits & 0x20) == 0;
    s.Ttl = bits & 0x40 ? 9 : 64;
    const size_t size = R->U16() % 1500;
    s.Payload.resize(size);
    for (size_t i = 0; i < size; i++)
        s.Payload[i] = static_cast<char>(F->NextSeq + i);
    F->NextSeq = s.Seq + static_cast<uint32_t>(size);
    F->NextId = static_cast<uint16_t>(s.Id + 1);
    Bytes p = F->Udp ? qntest::Udp(s) : qntest::Tcp(s);
    QNENV_VNET_HDR vh = {};
    if (bits & 0x10) {
        // Left for the kernel to complete: the field holds the pseudo-header sum.
        const uint32_t l3 = F->V6 ? 40 : 20;
        vh.Flags = QNENV_VNET_HDR_F_NEEDS_CSUM;
        vh.CsumStart = static_cast<uint16_t>(l3);
        vh.CsumOffset = F->Udp ? 6 : 16;
        qntest::PutBe(p, l3 + vh.CsumOffset,
                      qntest::TcpPseudoSum(p.data(), static_cast<uint32_t>(p.size() - l3), F->Udp ? 17 : 6), 2);
    }
    Bytes e(kVnet + p.size());
    memcpy(e.data(), &vh, kVnet);
    memcpy(e.data() + kVnet, p.data(), p.size());
    for (int n = Change ? R->U8() % 4 + 1 : 0; n > 0; n--) {
        const size_t at = R->U16() % e.size();
        e[at] = R->U8();
    }
    return e;
}

// The addresses, protocol and ports of an entry's packet, or empty when it has none that the
// harness can read: such a packet may never be passed by another, nor pass one.
std::string FlowKey(const uint8_t *E, size_t Len)
{
    if (Len < kVnet + 40)
        return "";
    const uint8_t *ip = E + kVnet;
    uint32_t l3;
    uint8_t proto;
    std::string key;
    if ((ip[0] >> 4) == 4) {
        l3 = (ip[0] & 0x0fU) * 4U;
        proto = ip[9];
        key.assign(reinterpret_cast<const char *>(ip + 12), 8);
    } else if ((ip[0] >> 4) == 6) {
        l3 = 40;
        proto = ip[6];
        key.assign(reinterpret_cast<const char *>(ip + 8), 32);
    } else {
        return "";
    }
    if ((proto != 6 && proto != 17) || l3 < 20 || kVnet + l3 + 4 > Len)
        return "";
    key += static_cast<char>(ip[0] >> 4);
    key += static_cast<char>(proto);
    key.append(reinterpret_cast<const char *>(ip + l3), 4);
    return key;
}

// A packet as compared: a checksum of all ones reads as zero; with NoId, the IPv4 ID and header
// checksum are left out.
Bytes Canon(Bytes P, bool NoId)
{
    auto zeroOnes = [&P](size_t At) {
        if (At + 2 <= P.size() && P[At] == 0xff && P[At + 1] == 0xff)
            P[At] = P[At + 1] = 0;
    };
    if (P.size() >= 20 && P[0] == 0x45) {
        zeroOnes(10);
        if (P[9] == 6)
            zeroOnes(36);
        if (NoId)
            P[4] = P[5] = P[10] = P[11] = 0;
    } else if (P.size() >= 60 && (P[0] >> 4) == 6 && P[6] == 6) {
        zeroOnes(56);
    }
    return P;
}

// Where a packet that came out differs from the one that went in: the first byte that differs,
// or the lengths, and both packets' first bytes.
std::string Difference(const Bytes &In, const Bytes &Out)
{
    char b[160];
    size_t at = 0;
    while (at < In.size() && at < Out.size() && In[at] == Out[at])
        at++;
    if (at < In.size() && at < Out.size())
        snprintf(b, sizeof(b), "came out changed: byte %zu is 0x%02x, went in as 0x%02x", at, Out[at], In[at]);
    else
        snprintf(b, sizeof(b), "came out %zu bytes long, went in %zu", Out.size(), In.size());
    std::string s = b;
    auto hex = [&s](const char *What, const Bytes &P) {
        s += What;
        for (size_t i = 0; i < P.size() && i < 80; i++) {
            char h[4];
            snprintf(h, sizeof(h), "%02x", P[i]);
            s += h;
        }
    };
    hex("\n  in:  ", In);
    hex("\n  out: ", Out);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    Reader r = {Data, Size};
    Flow flows[] = {
        {false, false, 40000, 5001, 1000, 100}, {false, false, 40001, 5001, 7000, 500},
        {true, false, 40002, 443, 2000, 0},     {false, true, 4790, 4790, 0, 300},
        {true, true, 4791, 4790, 0, 0},
    };
    std::vector<Entry> entries;
    entries.reserve(kMaxEntries);
    std::vector<Emitted> out;
    QNEnv_TunCoalescer c(Collect, &out);
    while (r.N > 0 && entries.size() < kMaxEntries) {
        const uint8_t op = r.U8();
        const bool outward = (op & 0x04) != 0;
        Bytes e;
        switch (op & 0x03) {
        case 0: {
            const size_t len = r.U16() % 1600;
            for (size_t i = 0; i < len; i++)
                e.push_back(r.U8());
            break;
        }
        case 1:
        case 2:
            e = Built(&r, &flows[r.U8() % (sizeof(flows) / sizeof(flows[0]))], (op & 0x03) == 2);
            break;
        default:
            c.Flush();
            continue;
        }
        Entry en;
        en.Len = e.size();
        en.Buf = std::move(e);
        en.Buf.push_back(0);
        en.Out = outward;
        entries.push_back(std::move(en));
        const Entry &last = entries.back();
        c.Add(last.Buf.data(), static_cast<uint32_t>(last.Len), last.Out);
    }
    c.Flush();

    // The entry whose bytes hold P.
    auto owner = [&entries](const uint8_t *P) {
        for (size_t i = 0; i < entries.size(); i++)
            if (P >= entries[i].Buf.data() && P < entries[i].Buf.data() + entries[i].Buf.size())
                return static_cast<int>(i);
        return -1;
    };
    std::vector<int> order; // the entries in the order their packets came out
    for (size_t fi = 0; fi < out.size(); fi++) {
        const Emitted &f = out[fi];
        if (f.Packets == 1) {
            // Alone, a packet leaves exactly as it came.
            CheckSays(f.Bases.size() == 1, "frame %zu: one packet in %zu pieces", fi, f.Bases.size());
            const int i = owner(f.Bases[0]);
            CheckSays(i >= 0 && f.Bases[0] == entries[i].Buf.data(), "frame %zu: a packet alone is not an entry", fi);
            const Bytes in(entries[i].Buf.begin(), entries[i].Buf.begin() + static_cast<long>(entries[i].Len));
            CheckSays(f.Data == in, "frame %zu: entry %d alone %s", fi, i, Difference(in, f.Data).c_str());
            order.push_back(i);
            continue;
        }
        std::vector<Bytes> cut;
        std::string why;
        CheckSays(qntest::CutFrame(f.Data, &cut, &why), "frame %zu of %u packets is not one the kernel takes: %s", fi,
                  f.Packets, why.c_str());
        CheckSays(cut.size() == f.Packets && f.Bases.size() == f.Packets + 1,
                  "frame %zu says %u packets, is cut into %zu, written in %zu pieces", fi, f.Packets, cut.size(),
                  f.Bases.size());
        for (size_t k = 0; k < cut.size(); k++) {
            const int i = owner(f.Bases[k + 1]);
            CheckSays(i >= 0, "frame %zu, packet %zu: its payload is no entry's", fi, k);
            const Entry &en = entries[i];
            const Bytes in = qntest::Completed(Bytes(en.Buf.begin(), en.Buf.begin() + static_cast<long>(en.Len)));
            const bool noId = in.size() >= 20 && in[0] == 0x45 && in[9] == 6 && (in[6] & 0x40) != 0;
            CheckSays(Canon(cut[k], noId) == Canon(in, noId), "frame %zu of %u packets, packet %zu (entry %d) %s", fi,
                      f.Packets, k, i, Difference(Canon(in, noId), Canon(cut[k], noId)).c_str());
            order.push_back(i);
        }
    }
    // Every packet once; none passes an earlier one of its flow, nor one the harness cannot read.
    CheckSays(order.size() == entries.size(), "%zu packets came out of %zu entries", order.size(), entries.size());
    std::vector<bool> seen(entries.size(), false);
    for (int i : order) {
        CheckSays(!seen[i], "entry %d came out twice", i);
        seen[i] = true;
    }
    std::vector<std::string> keys;
    for (const Entry &en : entries)
        keys.push_back(FlowKey(en.Buf.data(), en.Len));
    for (size_t a = 0; a < order.size(); a++)
        for (size_t b = a + 1; b < order.size(); b++)
            if (order[b] < order[a])
                CheckSays(!keys[order[a]].empty() && !keys[order[b]].empty() && keys[order[a]] != keys[order[b]],
                          "entry %d came out before entry %d, which it followed in the same flow", order[b], order[a]);
    return 0;
}
