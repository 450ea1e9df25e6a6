// Bit sets: arrays of 64-bit words; bit n is bit n mod 64 of word n div 64. The plain helpers
// are not thread-safe (their owners lock); the two test-and-change helpers are atomic.
#ifndef QN_BITSET_H
#define QN_BITSET_H

#include <stdint.h>
#include <string.h>

#include "tessel/include/qn_bitrot.h"
#include "tessel/include/qn_types.h"

#define QN_BITS_PER_WORD 64
#define QN_BITS_TO_WORDS(n) (((n) + QN_BITS_PER_WORD - 1) / QN_BITS_PER_WORD)

static inline void QN_SetBit(uint64_t *Addr, uint32_t NBit)
{
    Addr[NBit / 64] |= 1ULL << (NBit % 64);
}

static inline void QN_ClearBit(uint64_t *Addr, uint32_t NBit)
{
    Addr[NBit / 64] &= ~(1ULL << (NBit % 64));
}

static inline BOOL QN_TestBit(const uint64_t *Addr, uint32_t NBit)
{
    return (Addr[NBit / 64] >> (NBit % 64)) & 1ULL;
}

// Note the argument order: bit number first. Both return whether the bit was set before.
static inline BOOL QN_AtomicTestAndSetBit(uint64_t Nr, uint64_t *Addr)
{
    uint64_t mask = 1ULL << (Nr % 64);
    return (__atomic_fetch_or(&Addr[Nr / 64], mask, __ATOMIC_SEQ_CST) & mask) != 0;
}

static inline BOOL QN_AtomicTestAndClearBit(uint64_t Nr, uint64_t *Addr)
{
    uint64_t mask = 1ULL << (Nr % 64);
    return (__atomic_fetch_and(&Addr[Nr / 64], ~mask, __ATOMIC_SEQ_CST) & mask) != 0;
}

// Index of the lowest set bit; Word must not be 0.
static inline uint32_t _QN_FFS(uint64_t Word)
{
    uint32_t num = 0;
    if ((Word & 0xffffffffULL) == 0) {
        num += 32;
        Word >>= 32;
    }
    if ((Word & 0xffffULL) == 0) {
        num += 16;
        Word >>= 16;
    }
    if ((Word & 0xffULL) == 0) {
        num += 8;
        Word >>= 8;
    }
    if ((Word & 0xfULL) == 0) {
        num += 4;
        Word >>= 4;
    }
    if ((Word & 0x3ULL) == 0) {
        num += 2;
        Word >>= 2;
    }
    if ((Word & 0x1ULL) == 0)
        num += 1;
    return num;
}

// Scan from bit Offset for a set bit (Invert false) or a clear bit (Invert true); NBits when
// none is found below NBits.
static inline uint64_t _QN_FindBit(const uint64_t *Addr, uint64_t NBits, uint64_t Offset, bool Invert)
{
    if (Offset >= NBits)
        return NBits;
    uint64_t xorMask = Invert ? ~0ULL : 0ULL;
    uint64_t index = Offset / 64;
    uint64_t word = (Addr[index] ^ xorMask) & (~0ULL << (Offset % 64));
    uint64_t lastIndex = (NBits - 1) / 64;
    for (;;) {
        if (index == lastIndex && NBits % 64 != 0)
            word &= (1ULL << (NBits % 64)) - 1; // bits at or beyond the size do not count
        if (word != 0)
            return index * 64 + _QN_FFS(word);
        if (index == lastIndex)
            return NBits;
        index++;
        word = Addr[index] ^ xorMask;
    }
}

static inline uint64_t QN_FindFirstBit(const uint64_t *Addr, uint64_t Size)
{
    return _QN_FindBit(Addr, Size, 0, false);
}

static inline uint64_t QN_FindFirstZeroBit(const uint64_t *Addr, uint64_t NBits)
{
    return _QN_FindBit(Addr, NBits, 0, true);
}

static inline uint64_t QN_FindNextBit(const uint64_t *Addr, uint64_t NBits, uint64_t Offset)
{
    return _QN_FindBit(Addr, NBits, Offset, false);
}

static inline uint64_t QN_FindNextZeroBit(const uint64_t *Addr, uint64_t NBits, uint64_t Offset)
{
    return _QN_FindBit(Addr, NBits, Offset, true);
}

// 1-based position of the highest set bit; 0 for 0.
static inline uint32_t QN_FindLastBitSet32(uint32_t X)
{
    return X == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(X));
}

static inline void QN_BitmapZero(uint64_t *Map, uint64_t NBits)
{
    memset(Map, 0, QN_BITS_TO_WORDS(NBits) * sizeof(uint64_t));
}

static inline void QN_BitmapCopy(uint64_t *Dst, const uint64_t *Src, uint64_t NBits)
{
    memcpy(Dst, Src, QN_BITS_TO_WORDS(NBits) * sizeof(uint64_t));
}

// A 32-bit value in host order from any address.
static inline uint32_t QN_GetUnalignedU32(const void *Ptr)
{
    uint32_t v;
    memcpy(&v, Ptr, sizeof(v));
    return v;
}

#endif
