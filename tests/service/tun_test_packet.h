// Hand-built IPv4 and IPv6 packets for the TUN and NFQUEUE tests.
#ifndef QN_TEST_TUN_TEST_PACKET_H
#define QN_TEST_TUN_TEST_PACKET_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace qntest {

inline uint16_t Ipv4HeaderSum(const uint8_t *H, size_t Len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < Len; i += 2)
        sum += static_cast<uint32_t>(H[i] << 8 | H[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP datagram (addresses and ports in host order; UDP checksum 0: none).
inline std::vector<uint8_t> Ipv4Udp(uint32_t Src, uint32_t Dst, uint16_t Sport, uint16_t Dport,
                                    const std::string &Payload)
{
    size_t total = 20 + 8 + Payload.size();
    std::vector<uint8_t> p(total, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[6] = 0x40; // DF
    p[8] = 64;
    p[9] = 17;
    for (int i = 0; i < 4; i++) {
        p[12 + i] = static_cast<uint8_t>(Src >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(Dst >> (24 - 8 * i));
    }
    uint16_t sum = Ipv4HeaderSum(p.data(), 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p[20] = static_cast<uint8_t>(Sport >> 8);
    p[21] = static_cast<uint8_t>(Sport);
    p[22] = static_cast<uint8_t>(Dport >> 8);
    p[23] = static_cast<uint8_t>(Dport);
    p[24] = static_cast<uint8_t>((8 + Payload.size()) >> 8);
    p[25] = static_cast<uint8_t>(8 + Payload.size());
    memcpy(p.data() + 28, Payload.data(), Payload.size());
    return p;
}

// The one's-complement sum of a buffer's big-endian 16-bit words, unfolded, from Sum.
inline uint32_t InetAdd(const uint8_t *P, size_t Len, uint32_t Sum = 0)
{
    uint64_t s = Sum;
    for (size_t i = 0; i + 1 < Len; i += 2)
        s += static_cast<uint32_t>(P[i] << 8 | P[i + 1]);
    if (Len & 1)
        s += static_cast<uint32_t>(P[Len - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint32_t>(s);
}

// The TCP (or another protocol's) pseudo-header sum (folded, not complemented) of an IPv4 or IPv6
// packet's addresses for a segment of TcpLen bytes.
inline uint32_t TcpPseudoSum(const uint8_t *Ip, uint32_t TcpLen, uint32_t Proto = 6)
{
    uint32_t s = (Ip[0] >> 4) == 6 ? InetAdd(Ip + 8, 32) : InetAdd(Ip + 12, 8);
    uint64_t t = static_cast<uint64_t>(s) + Proto + (TcpLen >> 16) + (TcpLen & 0xffff);
    while (t >> 16)
        t = (t & 0xffff) + (t >> 16);
    return static_cast<uint32_t>(t);
}

// A TCP segment to build; addresses in host order (IPv6: fd00:77::<Src>, fd00:77::<Dst>).
struct TcpSeg {
    bool V6 = false;
    uint32_t Src = 0x0a4d0002, Dst = 0x0a4d0001;
    uint16_t Sport = 40000, Dport = 5001;
    uint32_t Seq = 1000, Ack = 77;
    uint8_t Flags = 0x10; // ACK
    uint16_t Window = 502;
    std::string Options; // raw option bytes, a multiple of 4
    std::string Payload;
    uint16_t Id = 1;
    bool Df = true;
    bool Mf = false;
    uint8_t Tos = 0, Ttl = 64;
    uint32_t FlowLabel = 0;
    bool IpOption = false; // IPv4: a 4-byte option (no-ops) in the header
};

inline void PutBe(std::vector<uint8_t> &P, size_t Off, uint32_t V, int Bytes)
{
    for (int i = 0; i < Bytes; i++)
        P[Off + i] = static_cast<uint8_t>(V >> (8 * (Bytes - 1 - i)));
}

// The segment's IP packet with both checksums right.
inline std::vector<uint8_t> Tcp(const TcpSeg &S)
{
    const size_t l3 = S.V6 ? 40 : (S.IpOption ? 24 : 20);
    const size_t l4 = 20 + S.Options.size();
    const size_t total = l3 + l4 + S.Payload.size();
    std::vector<uint8_t> p(total, 0);
    if (S.V6) {
        PutBe(p, 0, 0x60000000U | static_cast<uint32_t>(S.Tos) << 20 | (S.FlowLabel & 0xfffff), 4);
        PutBe(p, 4, static_cast<uint32_t>(total - 40), 2);
        p[6] = 6;
        p[7] = S.Ttl;
        p[8] = 0xfd;
        p[10] = 0x00;
        p[11] = 0x77;
        PutBe(p, 20, S.Src, 4);
        p[24] = 0xfd;
        p[26] = 0x00;
        p[27] = 0x77;
        PutBe(p, 36, S.Dst, 4);
    } else {
        p[0] = static_cast<uint8_t>(0x40 | l3 / 4);
        p[1] = S.Tos;
        PutBe(p, 2, static_cast<uint32_t>(total), 2);
        PutBe(p, 4, S.Id, 2);
        p[6] = static_cast<uint8_t>((S.Df ? 0x40 : 0) | (S.Mf ? 0x20 : 0));
        p[8] = S.Ttl;
        p[9] = 6;
        PutBe(p, 12, S.Src, 4);
        PutBe(p, 16, S.Dst, 4);
        if (S.IpOption)
            memset(&p[20], 1, 4);
        PutBe(p, 10, 0xffff & ~InetAdd(p.data(), l3), 2);
    }
    uint8_t *t = p.data() + l3;
    PutBe(p, l3, S.Sport, 2);
    PutBe(p, l3 + 2, S.Dport, 2);
    PutBe(p, l3 + 4, S.Seq, 4);
    PutBe(p, l3 + 8, S.Ack, 4);
    t[12] = static_cast<uint8_t>(l4 / 4 << 4);
    t[13] = S.Flags;
    PutBe(p, l3 + 14, S.Window, 2);
    memcpy(t + 20, S.Options.data(), S.Options.size());
    memcpy(t + l4, S.Payload.data(), S.Payload.size());
    const uint32_t tcpLen = static_cast<uint32_t>(total - l3);
    PutBe(p, l3 + 16, 0xffff & ~InetAdd(t, tcpLen, TcpPseudoSum(p.data(), tcpLen)), 2);
    return p;
}

// A UDP datagram with the segment's addresses, ports, IP fields and payload (its TCP fields and
// options unused), both checksums right.
inline std::vector<uint8_t> Udp(const TcpSeg &S)
{
    TcpSeg t = S;
    t.Options.clear();
    std::vector<uint8_t> p = Tcp(t);
    const size_t l3 = S.V6 ? 40 : (S.IpOption ? 24 : 20);
    // The TCP header's 20 bytes become the UDP header's 8.
    p.erase(p.begin() + static_cast<long>(l3 + 8), p.begin() + static_cast<long>(l3 + 20));
    const uint32_t udpLen = static_cast<uint32_t>(p.size() - l3);
    if (S.V6) {
        p[6] = 17;
        PutBe(p, 4, udpLen, 2);
    } else {
        p[9] = 17;
        PutBe(p, 2, static_cast<uint32_t>(p.size()), 2);
        PutBe(p, 10, 0, 2);
        PutBe(p, 10, 0xffff & ~InetAdd(p.data(), l3), 2);
    }
    PutBe(p, l3 + 4, udpLen, 2);
    PutBe(p, l3 + 6, 0, 2);
    uint32_t sum = 0xffff & ~InetAdd(&p[l3], udpLen, TcpPseudoSum(p.data(), udpLen, 17));
    PutBe(p, l3 + 6, sum == 0 ? 0xffff : sum, 2);
    return p;
}

} // namespace qntest

#endif
