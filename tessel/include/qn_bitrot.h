// Bit rotation of 32- and 64-bit words.
#ifndef QN_BITROT_H
#define QN_BITROT_H

#include <stdint.h>

// Rotates left by any count: masking wraps it, and zero returns early because shifting by the full
// word width is undefined.
static inline uint32_t QN_Rol32(uint32_t Word, unsigned int Shift)
{
    Shift &= 31;
    return Shift == 0 ? Word : (Word << Shift) | (Word >> (32 - Shift));
}

static inline uint64_t QN_Rol64(uint64_t Word, unsigned int Shift)
{
    Shift &= 63;
    return Shift == 0 ? Word : (Word << Shift) | (Word >> (64 - Shift));
}

#endif
