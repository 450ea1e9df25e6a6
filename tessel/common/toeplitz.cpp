#include "tessel/common/toeplitz.h"

#include <arpa/inet.h>
#include <string.h>

#include <array>

const uint8_t g_QnToeplitzSymmetricKey[QN_TOEPLITZ_KEY_LEN] = {
    0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a,
    0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a,
    0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a};

uint32_t QN_ToeplitzHashWithKey(const uint8_t *Key, uint32_t KeyLen, const uint8_t *Input, uint32_t Len)
{
    if (Key == nullptr || KeyLen == 0 || Input == nullptr)
        return 0;
    auto keyByte = [&](uint32_t i) -> uint32_t { return Key[i % KeyLen]; };
    // 64-bit window: the top 32 bits are the key bits at the current input bit.
    uint64_t window = 0;
    for (uint32_t i = 0; i < 8; i++)
        window = (window << 8) | keyByte(i);
    uint32_t next = 8;
    uint32_t result = 0;
    for (uint32_t n = 0; n < Len; n++) {
        uint8_t byte = Input[n];
        for (int bit = 7; bit >= 0; bit--) {
            if (byte & (1U << bit))
                result ^= (uint32_t)(window >> 32);
            window <<= 1;
        }
        window |= keyByte(next++);
    }
    return result;
}

namespace {

// The system key repeats every two bytes, so the 32 key bits that meet bit j of input byte n
// depend only on n mod 2 and j. The hash is linear (XOR) in the input, so it equals the hash of
// two bytes: the XOR of all even-position input bytes and the XOR of all odd-position ones,
// each looked up in a 256-entry table.
using ToeplitzTable = std::array<std::array<uint32_t, 256>, 2>;

constexpr ToeplitzTable MakeSymmetricTable()
{
    ToeplitzTable t{};
    const uint8_t pair[2] = {0x6d, 0x5a};
    for (int parity = 0; parity < 2; parity++) {
        // Key bits starting at byte `parity`: eight bytes cover every window of this byte.
        uint64_t window = 0;
        for (int i = 0; i < 8; i++)
            window = (window << 8) | pair[(parity + i) % 2];
        uint32_t bitWindows[8] = {};
        for (int bit = 0; bit < 8; bit++)
            bitWindows[bit] = (uint32_t)(window >> (32 - bit));
        for (int v = 0; v < 256; v++) {
            uint32_t h = 0;
            for (int bit = 0; bit < 8; bit++)
                if (v & (0x80 >> bit))
                    h ^= bitWindows[bit];
            t[parity][v] = h;
        }
    }
    return t;
}

constexpr ToeplitzTable kSymmetricTable = MakeSymmetricTable();

} // namespace

uint32_t QN_ToeplitzHash(const uint8_t *Input, uint32_t Len)
{
    uint64_t folded = 0;
    uint32_t n = 0;
    for (; n + 8 <= Len; n += 8) {
        uint64_t w;
        memcpy(&w, Input + n, 8);
        folded ^= w;
    }
    uint8_t b[8];
    memcpy(b, &folded, 8);
    uint8_t even = (uint8_t)(b[0] ^ b[2] ^ b[4] ^ b[6]);
    uint8_t odd = (uint8_t)(b[1] ^ b[3] ^ b[5] ^ b[7]);
    for (; n < Len; n++) {
        if (n & 1)
            odd ^= Input[n];
        else
            even ^= Input[n];
    }
    return kSymmetricTable[0][even] ^ kSymmetricTable[1][odd];
}

namespace {

// The flow functions fold their fields straight into the two parity bytes, without building
// the input in memory first. Every field below starts at an even input offset except the
// ports of the five-field forms, which follow the one protocol byte.
struct Fold {
    uint16_t Word = 0; // XOR of the 16-bit words at even offsets, in memory order

    void Even16(uint16_t hostWord) { Word ^= hostWord; }
    void Even32(uint32_t hostWord) { Word ^= (uint16_t)(hostWord ^ (hostWord >> 16)); }
    void Even128(const QN_IN6_ADDR *a)
    {
        uint64_t lo, hi;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(a); // may be unaligned
        memcpy(&lo, bytes, 8);
        memcpy(&hi, bytes + 8, 8);
        uint64_t x = lo ^ hi;
        Even32((uint32_t)(x ^ (x >> 32)));
    }
    // A byte at an even offset.
    void EvenByte(uint8_t b)
    {
        uint8_t w[2] = {b, 0};
        uint16_t v;
        memcpy(&v, w, 2);
        Word ^= v;
    }
    // A 16-bit value at an odd offset: its first byte falls on an odd position.
    void Odd16(uint16_t hostWord)
    {
        uint8_t in[2], sw[2];
        memcpy(in, &hostWord, 2);
        sw[0] = in[1];
        sw[1] = in[0];
        uint16_t v;
        memcpy(&v, sw, 2);
        Word ^= v;
    }
    uint32_t Hash() const
    {
        uint8_t b[2];
        memcpy(b, &Word, 2);
        return kSymmetricTable[0][b[0]] ^ kSymmetricTable[1][b[1]];
    }
};

} // namespace

uint32_t QN_DoCalcToeplitzHashIPv4(QN_BE32 SrcAddr, QN_BE32 DstAddr, uint16_t SrcPort, uint16_t DstPort)
{
    Fold f;
    f.Even32(SrcAddr);
    f.Even32(DstAddr);
    f.Even16(SrcPort);
    f.Even16(DstPort);
    return f.Hash();
}

uint32_t QN_DoCalcToeplitzHashIPv6(const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, uint16_t SrcPort,
                                   uint16_t DstPort)
{
    Fold f;
    f.Even128(SrcAddr);
    f.Even128(DstAddr);
    f.Even16(SrcPort);
    f.Even16(DstPort);
    return f.Hash();
}

uint32_t QN_DoCalcToeplitzHashBy5TupleIPv4(QN_BE32 SrcAddr, QN_BE32 DstAddr, uint8_t Proto, uint16_t SrcPort,
                                           uint16_t DstPort)
{
    Fold f;
    f.Even32(SrcAddr);
    f.Even32(DstAddr);
    f.EvenByte(Proto);
    f.Odd16(SrcPort);
    f.Odd16(DstPort);
    return f.Hash();
}

uint32_t QN_DoCalcToeplitzHashBy5TupleIPv6(const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, uint8_t Proto,
                                           uint16_t SrcPort, uint16_t DstPort)
{
    // 37 input bytes need 41 key bytes; the key's two-byte pattern simply continues.
    Fold f;
    f.Even128(SrcAddr);
    f.Even128(DstAddr);
    f.EvenByte(Proto);
    f.Odd16(SrcPort);
    f.Odd16(DstPort);
    return f.Hash();
}

uint32_t QN_DoCalcToeplitzHashBy4Tuple(const QN_5TUPLE *Key)
{
    if (Key->IpType == QN_IN_ADDR_TYPE_IPV6)
        return QN_DoCalcToeplitzHashIPv6(&Key->SrcIp.In6, &Key->DstIp.In6, htons(Key->SrcPort), htons(Key->DstPort));
    return QN_DoCalcToeplitzHashIPv4(Key->SrcIp.Ip, Key->DstIp.Ip, htons(Key->SrcPort), htons(Key->DstPort));
}

uint32_t QN_DoCalcToeplitzHashBy5Tuple(const QN_5TUPLE *Key)
{
    if (Key->IpType == QN_IN_ADDR_TYPE_IPV6)
        return QN_DoCalcToeplitzHashBy5TupleIPv6(&Key->SrcIp.In6, &Key->DstIp.In6, Key->Proto, htons(Key->SrcPort),
                                                 htons(Key->DstPort));
    return QN_DoCalcToeplitzHashBy5TupleIPv4(Key->SrcIp.Ip, Key->DstIp.Ip, Key->Proto, Key->SrcPort, Key->DstPort);
}
