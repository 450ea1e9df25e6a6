// Hash functions of the in-memory tables: the multiplicative hash, Bob Jenkins' lookup3 (as the
// kernel's jhash family computes it) and direction-independent hashes of IPv4 and IPv6 flows.
// They select buckets only; nothing stores or sends their values.
#ifndef QN_HASH_H
#define QN_HASH_H

#include <stdint.h>
#include <string.h>

#include "tessel/include/qn_bitrot.h"
#include "tessel/include/qn_inet_addr.h"

// Turns keys into 32-bit values through three routes: one multiplication, lookup3 over bytes or
// words, and SpookyHash steps for IPv6 flows. The lookup3 functions seed three words, add the
// input, run the mix macro between full blocks and the final macro once at the end, and return the
// third word. The flow hashes first put both ends into a fixed order, so a packet and its reply
// reach the same bucket. Nothing here keeps state, and different keys may share a value, so a
// table must still compare the full key.
#define QN_JHASH_INITVAL 0xdeadbeefU
#define QN_GOLDEN_RATIO_PRIME_32 0x9e370001U

// Val * 0x9e370001 reduced to its top Bits bits. Zero bits name a table of one bucket: 0.
static inline uint32_t QN_Hash32(uint32_t Val, uint32_t Bits)
{
    // The product wraps at 32 bits, and its high bits depend on more of Val than the low ones, so
    // the bucket is taken from the top: Val 1 with Bits 8 gives 0x9e370001 >> 24 = 0x9e, bucket
    // 158.
    uint32_t product = Val * QN_GOLDEN_RATIO_PRIME_32;
    if (Bits == 0)
        return 0;
    // Together with the zero test this keeps the shift between 1 and 31; a larger Bits would wrap
    // the subtraction, and zero would shift by the full width.
    if (Bits >= 32)
        return product;
    return product >> (32 - Bits);
}

// Stirs three 32-bit words between blocks. Each step can be undone, so no input is lost before the
// next block is added. The arguments are assigned and evaluated repeatedly and must be plain
// uint32_t variables.
#define QN_JHASH_MIX_(a, b, c)                                                                                         \
    do {                                                                                                               \
        a -= c;                                                                                                        \
        a ^= QN_Rol32(c, 4);                                                                                           \
        c += b;                                                                                                        \
        b -= a;                                                                                                        \
        b ^= QN_Rol32(a, 6);                                                                                           \
        a += c;                                                                                                        \
        c -= b;                                                                                                        \
        c ^= QN_Rol32(b, 8);                                                                                           \
        b += a;                                                                                                        \
        a -= c;                                                                                                        \
        a ^= QN_Rol32(c, 16);                                                                                          \
        c += b;                                                                                                        \
        b -= a;                                                                                                        \
        b ^= QN_Rol32(a, 19);                                                                                          \
        a += c;                                                                                                        \
        c -= b;                                                                                                        \
        c ^= QN_Rol32(b, 4);                                                                                           \
        b += a;                                                                                                        \
    } while (0)

// Closes the hash so that input held in any of the three words reaches c, the word the callers
// return. The order and the rotation counts define the result; changing one changes every hash.
#define QN_JHASH_FINAL_(a, b, c)                                                                                       \
    do {                                                                                                               \
        c ^= b;                                                                                                        \
        c -= QN_Rol32(b, 14);                                                                                          \
        a ^= c;                                                                                                        \
        a -= QN_Rol32(c, 11);                                                                                          \
        b ^= a;                                                                                                        \
        b -= QN_Rol32(a, 25);                                                                                          \
        c ^= b;                                                                                                        \
        c -= QN_Rol32(b, 16);                                                                                          \
        a ^= c;                                                                                                        \
        a -= QN_Rol32(c, 4);                                                                                           \
        b ^= a;                                                                                                        \
        b -= QN_Rol32(a, 14);                                                                                          \
        c ^= b;                                                                                                        \
        c -= QN_Rol32(b, 24);                                                                                          \
    } while (0)

// The copy permits any address, where a cast to a word pointer would break alignment and aliasing
// rules. The value follows the host's byte order.
static inline uint32_t QN_HashLoad32_(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// lookup3 over Length bytes; 12-byte blocks are read as unaligned host-order words.
static inline uint32_t QN_Jhash(const void *Key, uint32_t Length, uint32_t InitVal)
{
    const uint8_t *k = (const uint8_t *)Key;
    uint32_t a, b, c;
    a = b = c = QN_JHASH_INITVAL + Length + InitVal;
    // Strictly greater, so the last 1 to 12 bytes are left for the switch and get the final mix:
    // 24 bytes make one round here and leave 12, not two rounds and nothing.
    while (Length > 12) {
        a += QN_HashLoad32_(k);
        b += QN_HashLoad32_(k + 4);
        c += QN_HashLoad32_(k + 8);
        QN_JHASH_MIX_(a, b, c);
        Length -= 12;
        k += 12;
    }
    // Each case adds one byte and falls into the next. With 6 bytes left, k[5] and k[4] go into b
    // and k[3] to k[0] into a; c keeps its seed. Bytes past the key are never read.
    switch (Length) {
    case 12:
        c += (uint32_t)k[11] << 24; /* fall through */
    case 11:
        c += (uint32_t)k[10] << 16; /* fall through */
    case 10:
        c += (uint32_t)k[9] << 8; /* fall through */
    case 9:
        c += k[8]; /* fall through */
    case 8:
        b += (uint32_t)k[7] << 24; /* fall through */
    case 7:
        b += (uint32_t)k[6] << 16; /* fall through */
    case 6:
        b += (uint32_t)k[5] << 8; /* fall through */
    case 5:
        b += k[4]; /* fall through */
    case 4:
        a += (uint32_t)k[3] << 24; /* fall through */
    case 3:
        a += (uint32_t)k[2] << 16; /* fall through */
    case 2:
        a += (uint32_t)k[1] << 8; /* fall through */
    case 1:
        a += k[0];
        QN_JHASH_FINAL_(a, b, c);
        break;
    // Reached only for an empty key, which returns the bare seed, 0xdeadbeef + InitVal, without
    // any mixing.
    default:
        break;
    }
    return c;
}

// lookup3 over Length 32-bit words.
static inline uint32_t QN_Jhash2(const uint32_t *Words, uint32_t Length, uint32_t InitVal)
{
    uint32_t a, b, c;
    // The word count is turned into bytes, so on a little-endian host the result equals QN_Jhash
    // over the same memory: 3 words seed with 12.
    a = b = c = QN_JHASH_INITVAL + (Length << 2) + InitVal;
    // As in the byte version, a last group of up to three words stays behind for the final mix.
    while (Length > 3) {
        a += Words[0];
        b += Words[1];
        c += Words[2];
        QN_JHASH_MIX_(a, b, c);
        Length -= 3;
        Words += 3;
    }
    switch (Length) {
    case 3:
        c += Words[2]; /* fall through */
    case 2:
        b += Words[1]; /* fall through */
    case 1:
        a += Words[0];
        QN_JHASH_FINAL_(a, b, c);
        break;
    default:
        break;
    }
    return c;
}

// Leaves the length out of the seed and the constant out of c, so it is not interchangeable with
// QN_Jhash2 over the same three words. One table must use one of them throughout.
static inline uint32_t QN_Jhash3Words(uint32_t A, uint32_t B, uint32_t C, uint32_t InitVal)
{
    uint32_t a = A + QN_JHASH_INITVAL;
    uint32_t b = B + QN_JHASH_INITVAL;
    uint32_t c = C + InitVal;
    QN_JHASH_FINAL_(a, b, c);
    return c;
}

// Equals the three-word form with C = 0, so those two keys collide if both forms feed one table.
static inline uint32_t QN_Jhash2Words(uint32_t A, uint32_t B, uint32_t InitVal)
{
    return QN_Jhash3Words(A, B, 0, InitVal);
}

// Hash of an IPv4 flow that does not depend on its direction: each pair is ordered first.
static inline uint32_t QN_JenkinsHashIPv4(uint32_t Addr1, uint32_t Addr2, uint16_t Port1, uint16_t Port2)
{
    uint32_t a = (Addr1 > Addr2 ? Addr1 : Addr2) + QN_JHASH_INITVAL;
    uint32_t b = (Addr1 > Addr2 ? Addr2 : Addr1) + QN_JHASH_INITVAL;
    uint32_t c = Port1 > Port2 ? ((uint32_t)Port1 << 16 | Port2) : ((uint32_t)Port2 << 16 | Port1);
    QN_JHASH_MIX_(a, b, c);
    QN_JHASH_FINAL_(a, b, c);
    return c;
}

#define QN_SPOOKY_CONST 0xdeadbeefdeadbeefULL

// Twelve rounds of rotate, add and xor, updating the caller's four words in place through the
// references. Each round uses what the one before produced, so the lines cannot be reordered.
static inline void QN_SpookyShortMix_(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t &h3)
{
    h2 = QN_Rol64(h2, 50);
    h2 += h3;
    h0 ^= h2;
    h3 = QN_Rol64(h3, 52);
    h3 += h0;
    h1 ^= h3;
    h0 = QN_Rol64(h0, 30);
    h0 += h1;
    h2 ^= h0;
    h1 = QN_Rol64(h1, 41);
    h1 += h2;
    h3 ^= h1;
    h2 = QN_Rol64(h2, 54);
    h2 += h3;
    h0 ^= h2;
    h3 = QN_Rol64(h3, 48);
    h3 += h0;
    h1 ^= h3;
    h0 = QN_Rol64(h0, 38);
    h0 += h1;
    h2 ^= h0;
    h1 = QN_Rol64(h1, 37);
    h1 += h2;
    h3 ^= h1;
    h2 = QN_Rol64(h2, 62);
    h2 += h3;
    h0 ^= h2;
    h3 = QN_Rol64(h3, 34);
    h3 += h0;
    h1 ^= h3;
    h0 = QN_Rol64(h0, 5);
    h0 += h1;
    h2 ^= h0;
    h1 = QN_Rol64(h1, 36);
    h1 += h2;
    h3 ^= h1;
}

// Eleven closing rounds in the order xor, rotate, add, which carry the late input in h2 and h3
// into h0, the word the hash is taken from.
static inline void QN_SpookyShortEnd_(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t &h3)
{
    h3 ^= h2;
    h2 = QN_Rol64(h2, 15);
    h3 += h2;
    h0 ^= h3;
    h3 = QN_Rol64(h3, 52);
    h0 += h3;
    h1 ^= h0;
    h0 = QN_Rol64(h0, 26);
    h1 += h0;
    h2 ^= h1;
    h1 = QN_Rol64(h1, 51);
    h2 += h1;
    h3 ^= h2;
    h2 = QN_Rol64(h2, 28);
    h3 += h2;
    h0 ^= h3;
    h3 = QN_Rol64(h3, 9);
    h0 += h3;
    h1 ^= h0;
    h0 = QN_Rol64(h0, 47);
    h1 += h0;
    h2 ^= h1;
    h1 = QN_Rol64(h1, 54);
    h2 += h1;
    h3 ^= h2;
    h2 = QN_Rol64(h2, 32);
    h3 += h2;
    h0 ^= h3;
    h3 = QN_Rol64(h3, 25);
    h0 += h3;
    h1 ^= h0;
    h0 = QN_Rol64(h0, 63);
    h1 += h0;
}

// Hash of an IPv6 flow that does not depend on its direction: the larger address (compared
// byte by byte, so equal-looking ends still order the same way from both sides) goes first,
// the ports are ordered as for IPv4, and SpookyHash's short-message steps mix the 36 bytes.
static inline uint32_t QN_JenkinsHashIPv6(const QN_IN6_ADDR *Addr1, const QN_IN6_ADDR *Addr2, uint16_t Port1,
                                          uint16_t Port2)
{
    // With equal addresses either choice yields the same bytes, so the tie does not make the hash
    // depend on direction.
    const QN_IN6_ADDR *first = QN_Ipv6AddrCmp(Addr1, Addr2) >= 0 ? Addr1 : Addr2;
    const QN_IN6_ADDR *second = first == Addr1 ? Addr2 : Addr1;
    uint64_t w[4];
    memcpy(&w[0], first, 16);
    memcpy(&w[2], second, 16);
    uint32_t ports = Port1 > Port2 ? ((uint32_t)Port1 << 16 | Port2) : ((uint32_t)Port2 << 16 | Port1);

    // a and b start at zero, which acts as the seed; the constant in c and d keeps an all-zero key
    // from staying zero through the mix.
    uint64_t a = 0, b = 0, c = QN_SPOOKY_CONST, d = QN_SPOOKY_CONST;
    c += w[0];
    d += w[1];
    QN_SpookyShortMix_(a, b, c, d);
    a += w[2];
    b += w[3];
    // The length, 16 + 16 + 4 = 36 bytes, goes into the top byte of d, and the four port bytes
    // left over from the 32-byte block go into c.
    d += (uint64_t)36 << 56;
    c += ports;
    QN_SpookyShortEnd_(a, b, c, d);
    // Keeps the low 32 bits of the first word and drops the rest.
    return (uint32_t)a;
}

// Bucket seed of an address: the sum of the four words for IPv6, the first word for IPv4.
static inline uint32_t QN_IpHash(BOOL IsIpv6, const QN_INET_ADDR *Addr)
{
    // The sum wraps and ignores the order of the words, so addresses with the same words swapped
    // collide. For IPv4 only the first word is read, so the other twelve bytes cannot affect the
    // bucket.
    if (IsIpv6)
        return Addr->All[0] + Addr->All[1] + Addr->All[2] + Addr->All[3];
    return Addr->All[0];
}

#endif
