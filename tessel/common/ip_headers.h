// Wire layouts of the IPv4, IPv6, TCP, UDP, ICMP and ICMPv6 headers. Multi-byte fields are in
// network byte order, as on the wire. The layouts are packed (alignment 1): headers sit in
// packet buffers at whatever offset the link header leaves them, often 2 bytes off a word.
#ifndef QN_IP_HEADERS_H
#define QN_IP_HEADERS_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"

#define QN_IPPROTO_ICMP 1
#define QN_IPPROTO_TCP 6
#define QN_IPPROTO_UDP 17
#define QN_IPPROTO_ICMPV6 58

#define QN_IP4_HDR_MIN_LEN 20
#define QN_IP6_HDR_LEN 40
#define QN_TCP_HDR_MIN_LEN 20
#define QN_UDP_HDR_LEN 8
#define QN_ICMP_HDR_LEN 8
#define QN_ETH_HDR_LEN 14

// FragOfs (host order after ntohs): more-fragments bit and offset in 8-byte units.
#define QN_IP4_FRAG_DF 0x4000U
#define QN_IP4_FRAG_MF 0x2000U
#define QN_IP4_FRAG_OFFSET_MASK 0x1fffU

typedef struct __attribute__((packed)) _QN_IP4_HEADER {
    uint8_t VerHLen; // version in the high nibble, header length in 32-bit words in the low one
    uint8_t Tos;
    QN_BE16 TotalLen;
    QN_BE16 Id;
    QN_BE16 FragOfs;
    uint8_t Ttl;
    uint8_t Protocol;
    uint16_t Checksum;
    QN_BE32 SrcAddr;
    QN_BE32 DstAddr;
} QN_IP4_HEADER;

typedef struct __attribute__((packed)) _QN_IP6_HEADER {
    QN_BE32 VerTcFlow; // version (4 bits), traffic class (8), flow label (20)
    QN_BE16 PayloadLen;
    uint8_t NextHdr;
    uint8_t HopLimit;
    QN_IN6_ADDR SrcAddr;
    QN_IN6_ADDR DstAddr;
} QN_IP6_HEADER;

typedef struct __attribute__((packed)) _QN_TCP_HEADER {
    QN_BE16 SrcPort;
    QN_BE16 DstPort;
    QN_BE32 Seq;
    QN_BE32 AckSeq;
    uint8_t DataOffset; // header length in 32-bit words in the high nibble
    uint8_t Flags;
    QN_BE16 Window;
    uint16_t Checksum;
    QN_BE16 UrgPtr;
} QN_TCP_HEADER;

typedef struct __attribute__((packed)) _QN_UDP_HEADER {
    QN_BE16 SrcPort;
    QN_BE16 DstPort;
    QN_BE16 Len;
    uint16_t Checksum;
} QN_UDP_HEADER;

typedef struct __attribute__((packed)) _QN_ICMP_HEADER {
    uint8_t Type;
    uint8_t Code;
    uint16_t Checksum;
    QN_BE32 Rest;
} QN_ICMP_HEADER;

typedef struct __attribute__((packed)) _QN_ICMP6_HEADER {
    uint8_t Type;
    uint8_t Code;
    uint16_t Checksum;
    QN_BE32 Data;
} QN_ICMP6_HEADER;

// The addresses of an IPv6 header, for the helpers that take QN_IN6_ADDR pointers (which read
// them byte-wise, so the pointer need not be aligned).
static inline const QN_IN6_ADDR *QN_Ip6HdrSrcAddr(const QN_IP6_HEADER *Hdr)
{
    return reinterpret_cast<const QN_IN6_ADDR *>(reinterpret_cast<const uint8_t *>(Hdr) + 8);
}
static inline const QN_IN6_ADDR *QN_Ip6HdrDstAddr(const QN_IP6_HEADER *Hdr)
{
    return reinterpret_cast<const QN_IN6_ADDR *>(reinterpret_cast<const uint8_t *>(Hdr) + 24);
}

static_assert(sizeof(QN_IP4_HEADER) == 20, "IPv4 header layout");
static_assert(offsetof(QN_IP4_HEADER, Checksum) == 10, "IPv4 header layout");
static_assert(sizeof(QN_IP6_HEADER) == 40, "IPv6 header layout");
static_assert(sizeof(QN_TCP_HEADER) == 20, "TCP header layout");
static_assert(offsetof(QN_TCP_HEADER, Checksum) == 16, "TCP header layout");
static_assert(sizeof(QN_UDP_HEADER) == 8, "UDP header layout");
static_assert(sizeof(QN_ICMP_HEADER) == 8, "ICMP header layout");
static_assert(sizeof(QN_ICMP6_HEADER) == 8, "ICMPv6 header layout");

#endif
