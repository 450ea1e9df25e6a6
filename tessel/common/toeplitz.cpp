#include "toeplitz.h"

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
// depend only on n mod 2 and j: two 256-entry tables give the hash one byte at a time.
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
    uint32_t h = 0;
    uint32_t n = 0;
    for (; n + 1 < Len; n += 2)
        h ^= kSymmetricTable[0][Input[n]] ^ kSymmetricTable[1][Input[n + 1]];
    if (n < Len)
        h ^= kSymmetricTable[0][Input[n]];
    return h;
}

uint32_t QN_DoCalcToeplitzHashIPv4(QN_BE32 SrcAddr, QN_BE32 DstAddr, uint16_t SrcPort, uint16_t DstPort)
{
    uint8_t in[12];
    memcpy(in, &SrcAddr, 4);
    memcpy(in + 4, &DstAddr, 4);
    memcpy(in + 8, &SrcPort, 2);
    memcpy(in + 10, &DstPort, 2);
    return QN_ToeplitzHash(in, sizeof(in));
}

uint32_t QN_DoCalcToeplitzHashIPv6(const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, uint16_t SrcPort,
                                   uint16_t DstPort)
{
    uint8_t in[36];
    memcpy(in, SrcAddr->In6.U6Addr8, 16);
    memcpy(in + 16, DstAddr->In6.U6Addr8, 16);
    memcpy(in + 32, &SrcPort, 2);
    memcpy(in + 34, &DstPort, 2);
    return QN_ToeplitzHash(in, sizeof(in));
}

uint32_t QN_DoCalcToeplitzHashBy5TupleIPv4(QN_BE32 SrcAddr, QN_BE32 DstAddr, uint8_t Proto, uint16_t SrcPort,
                                           uint16_t DstPort)
{
    uint8_t in[13];
    memcpy(in, &SrcAddr, 4);
    memcpy(in + 4, &DstAddr, 4);
    in[8] = Proto;
    memcpy(in + 9, &SrcPort, 2);
    memcpy(in + 11, &DstPort, 2);
    return QN_ToeplitzHash(in, sizeof(in));
}

uint32_t QN_DoCalcToeplitzHashBy5TupleIPv6(const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, uint8_t Proto,
                                           uint16_t SrcPort, uint16_t DstPort)
{
    // 37 input bytes need 41 key bytes; the key's two-byte pattern simply continues.
    uint8_t in[37];
    memcpy(in, SrcAddr->In6.U6Addr8, 16);
    memcpy(in + 16, DstAddr->In6.U6Addr8, 16);
    in[32] = Proto;
    memcpy(in + 33, &SrcPort, 2);
    memcpy(in + 35, &DstPort, 2);
    return QN_ToeplitzHash(in, sizeof(in));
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
