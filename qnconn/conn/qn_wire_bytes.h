// Big-endian fields of the tunnel's wire formats, read and written a byte at a time (the
// messages sit at any alignment in the packet).
#ifndef QN_WIRE_BYTES_H
#define QN_WIRE_BYTES_H

#include <stdint.h>

namespace qn_wire {

inline uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

inline uint32_t Be32(const uint8_t *P)
{
    return (static_cast<uint32_t>(P[0]) << 24) | (static_cast<uint32_t>(P[1]) << 16) |
           (static_cast<uint32_t>(P[2]) << 8) | P[3];
}

inline uint64_t Be64(const uint8_t *P)
{
    return (static_cast<uint64_t>(Be32(P)) << 32) | Be32(P + 4);
}

inline void PutBe16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

inline void PutBe32(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 24);
    P[1] = static_cast<uint8_t>(V >> 16);
    P[2] = static_cast<uint8_t>(V >> 8);
    P[3] = static_cast<uint8_t>(V);
}

inline void PutBe64(uint8_t *P, uint64_t V)
{
    PutBe32(P, static_cast<uint32_t>(V >> 32));
    PutBe32(P + 4, static_cast<uint32_t>(V));
}

} // namespace qn_wire

#endif
