// IPv4, IPv6 and MAC address types shared by every area, and the small helpers that test,
// compare, mask and add addresses. Addresses are kept in network byte order.
#ifndef QN_INET_ADDR_H
#define QN_INET_ADDR_H

#include <stdint.h>
#include <string.h>

#include "tessel/include/qn_types.h"

// Values in network byte order (documentation types; the bits are as on the wire).
typedef uint16_t QN_BE16;
typedef uint32_t QN_BE32;

typedef struct _QN_IN_ADDR {
    QN_BE32 S4Addr;
} QN_IN_ADDR;

typedef struct _QN_IN6_ADDR {
    union {
        uint8_t U6Addr8[16];
        QN_BE16 U6Addr16[8];
        QN_BE32 U6Addr32[4];
    } In6;
} QN_IN6_ADDR;

// One address of either family; an IPv4 address sits in the first four bytes, the rest zero.
typedef union _QN_INET_ADDR {
    uint32_t All[4];
    QN_BE32 Ip;
    QN_BE32 Ip6[4];
    QN_IN_ADDR In;
    QN_IN6_ADDR In6;
} QN_INET_ADDR;

typedef enum _QN_IN_ADDR_TYPE {
    QN_IN_ADDR_TYPE_IPV4 = 0,
    QN_IN_ADDR_TYPE_IPV6 = 1,
    QN_IN_ADDR_TYPE_INVALID = 2,
} QN_IN_ADDR_TYPE;

typedef struct _QN_IP_TYPE_ADDR {
    QN_IN_ADDR_TYPE AddrType;
    QN_INET_ADDR Addr;
} QN_IP_TYPE_ADDR;

typedef struct _QN_ETH_ADDR {
    uint8_t Addr[6];
} QN_ETH_ADDR;

static_assert(sizeof(QN_IN_ADDR) == 4, "QN_IN_ADDR layout");
static_assert(sizeof(QN_IN6_ADDR) == 16, "QN_IN6_ADDR layout");
static_assert(sizeof(QN_INET_ADDR) == 16, "QN_INET_ADDR layout");
static_assert(sizeof(QN_IN_ADDR_TYPE) == 4, "QN_IN_ADDR_TYPE is a 4-byte field in records");
static_assert(sizeof(QN_IP_TYPE_ADDR) == 20, "QN_IP_TYPE_ADDR layout");
static_assert(sizeof(QN_ETH_ADDR) == 6, "QN_ETH_ADDR layout");

// Type bits of QN_Ipv6AddrType.
#define QN_IPV6_ADDR_ANY 0x0000U
#define QN_IPV6_ADDR_UNICAST 0x0001U
#define QN_IPV6_ADDR_MULTICAST 0x0002U
#define QN_IPV6_ADDR_LOOPBACK 0x0010U
#define QN_IPV6_ADDR_LINKLOCAL 0x0020U
#define QN_IPV6_ADDR_SITELOCAL 0x0040U
#define QN_IPV6_ADDR_COMPATV4 0x0080U
#define QN_IPV6_ADDR_MAPPED 0x1000U

// The helpers below read and write addresses byte-wise: an address often lies inside a packet
// header, at any alignment.
static inline const uint8_t *QN_In6Bytes_(const QN_IN6_ADDR *Addr)
{
    return reinterpret_cast<const uint8_t *>(Addr);
}
static inline uint8_t *QN_In6Bytes_(QN_IN6_ADDR *Addr)
{
    return reinterpret_cast<uint8_t *>(Addr);
}

static inline BOOL QN_Ipv6AddrZero(const QN_IN6_ADDR *Addr)
{
    static const uint8_t zero[16] = {0};
    return memcmp(Addr, zero, 16) == 0;
}

static inline void QN_Ipv6AddrCopy(QN_IN6_ADDR *Dst, const QN_IN6_ADDR *Src)
{
    memcpy(Dst, Src, sizeof(*Dst));
}

static inline BOOL QN_Ipv6AddrEqual(const QN_IN6_ADDR *A, const QN_IN6_ADDR *B)
{
    return memcmp(A, B, sizeof(*A)) == 0;
}

static inline int QN_Ipv6AddrCmp(const QN_IN6_ADDR *A, const QN_IN6_ADDR *B)
{
    return memcmp(A, B, sizeof(*A));
}

static inline int QN_InetAddrCmp(const QN_INET_ADDR *A, const QN_INET_ADDR *B)
{
    return memcmp(A, B, sizeof(*A));
}

static inline BOOL QN_IsInetAddrZero(const QN_INET_ADDR *Addr)
{
    return QN_Ipv6AddrZero(&Addr->In6);
}

static inline void QN_BZeroInetAddr(QN_INET_ADDR *Addr)
{
    memset(Addr, 0, sizeof(*Addr));
}

// Network-order mask of the first Len bits of an IPv4 address (Len above 32 keeps all).
static inline QN_BE32 QN_Ipv4PrefixMask(uint8_t Len)
{
    if (Len == 0)
        return 0;
    uint32_t host = Len >= 32 ? 0xffffffffU : ~((1U << (32 - Len)) - 1U);
    const uint8_t bytes[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8), (uint8_t)host};
    QN_BE32 mask;
    memcpy(&mask, bytes, 4);
    return mask;
}

static inline void QN_Ipv4AddrPrefix(QN_BE32 *Out, QN_BE32 Addr, uint8_t Len)
{
    *Out = Addr & QN_Ipv4PrefixMask(Len);
}

static inline BOOL QN_Ipv4AddrPrefixEqual(QN_BE32 A, QN_BE32 B, uint8_t Len)
{
    return ((A ^ B) & QN_Ipv4PrefixMask(Len)) == 0;
}

// Dst = Src with every bit from Len on cleared (Len above 128 keeps all).
static inline void QN_Ipv6AddrPrefix(QN_IN6_ADDR *Dst, const QN_IN6_ADDR *Src, uint32_t Len)
{
    uint8_t out[16] = {0};
    if (Len > 128)
        Len = 128;
    uint32_t whole = Len / 8;
    memcpy(out, Src, whole);
    if (Len % 8 != 0)
        out[whole] = (uint8_t)(QN_In6Bytes_(Src)[whole] & (0xff00U >> (Len % 8)));
    memcpy(Dst, out, 16);
}

static inline BOOL QN_Ipv6AddrPrefixEqual(const QN_IN6_ADDR *A, const QN_IN6_ADDR *B, uint32_t Len)
{
    if (Len > 128)
        Len = 128;
    uint32_t whole = Len / 8;
    if (memcmp(A, B, whole) != 0)
        return FALSE;
    if (Len % 8 == 0)
        return TRUE;
    uint8_t mask = (uint8_t)(0xff00U >> (Len % 8));
    return ((QN_In6Bytes_(A)[whole] ^ QN_In6Bytes_(B)[whole]) & mask) == 0;
}

// 128-bit sum of two addresses read as big-endian numbers; the carry out of byte 0 is dropped.
static inline void QN_Ipv6AddrAdd(QN_IN6_ADDR *Dst, const QN_IN6_ADDR *A, const QN_IN6_ADDR *B)
{
    const uint8_t *a = QN_In6Bytes_(A), *b = QN_In6Bytes_(B);
    uint8_t out[16];
    uint32_t carry = 0;
    for (int i = 15; i >= 0; i--) {
        uint32_t s = (uint32_t)a[i] + b[i] + carry;
        out[i] = (uint8_t)s;
        carry = s >> 8;
    }
    memcpy(Dst, out, 16);
}

// 128-bit difference A - B; the borrow out of byte 0 is dropped.
static inline void QN_Ipv6AddrSubtract(QN_IN6_ADDR *Dst, const QN_IN6_ADDR *A, const QN_IN6_ADDR *B)
{
    const uint8_t *a = QN_In6Bytes_(A), *b = QN_In6Bytes_(B);
    uint8_t out[16];
    int32_t borrow = 0;
    for (int i = 15; i >= 0; i--) {
        int32_t d = (int32_t)a[i] - b[i] - borrow;
        borrow = d < 0;
        out[i] = (uint8_t)(d + (borrow ? 256 : 0));
    }
    memcpy(Dst, out, 16);
}

static inline uint32_t QN_Ipv6AddrMcScope2Type(uint32_t Scope)
{
    switch (Scope) {
    case 1:
        return QN_IPV6_ADDR_LOOPBACK;
    case 2:
        return QN_IPV6_ADDR_LINKLOCAL;
    case 5:
        return QN_IPV6_ADDR_SITELOCAL;
    default:
        return 0;
    }
}

static inline uint32_t QN_Ipv6AddrType(const QN_IN6_ADDR *Addr)
{
    const uint8_t *b = QN_In6Bytes_(Addr);
    uint32_t top3 = b[0] & 0xe0U;
    if (top3 != 0x00U && top3 != 0xe0U)
        return QN_IPV6_ADDR_UNICAST;
    if (b[0] == 0xff)
        return QN_IPV6_ADDR_MULTICAST | QN_Ipv6AddrMcScope2Type(b[1] & 0x0fU);
    if (b[0] == 0xfe && (b[1] & 0xc0U) == 0x80U)
        return QN_IPV6_ADDR_LINKLOCAL | QN_IPV6_ADDR_UNICAST;
    if (b[0] == 0xfe && (b[1] & 0xc0U) == 0xc0U)
        return QN_IPV6_ADDR_SITELOCAL | QN_IPV6_ADDR_UNICAST;
    if ((b[0] & 0xfeU) == 0xfcU)
        return QN_IPV6_ADDR_UNICAST;
    static const uint8_t zero[8] = {0};
    if (memcmp(b, zero, 8) != 0)
        return QN_IPV6_ADDR_UNICAST;
    if (b[8] == 0 && b[9] == 0 && b[10] == 0xff && b[11] == 0xff)
        return QN_IPV6_ADDR_MAPPED;
    if (memcmp(b + 8, zero, 4) != 0)
        return QN_IPV6_ADDR_UNICAST;
    if (memcmp(b + 12, zero, 4) == 0)
        return QN_IPV6_ADDR_ANY;
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1)
        return QN_IPV6_ADDR_LOOPBACK | QN_IPV6_ADDR_UNICAST;
    return QN_IPV6_ADDR_COMPATV4 | QN_IPV6_ADDR_UNICAST;
}

static inline BOOL QN_Ipv6IsLinkLocalAddr(const QN_IN6_ADDR *Addr)
{
    return (QN_Ipv6AddrType(Addr) & QN_IPV6_ADDR_LINKLOCAL) != 0;
}

static inline BOOL QN_Ipv6IsMulticastAddr(const QN_IN6_ADDR *Addr)
{
    return (QN_Ipv6AddrType(Addr) & QN_IPV6_ADDR_MULTICAST) != 0;
}

#endif
