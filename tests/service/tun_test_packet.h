// Hand-built IPv4 packets for the TUN and NFQUEUE tests.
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

} // namespace qntest

#endif
