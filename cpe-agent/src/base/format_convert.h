// Conversions between fields of controller messages and configuration records, tests and
// conversions of address texts, and the resolution of a domain name into one address.
// Configuration records keep IPv4 addresses in host byte order; IPv6 addresses are 16 raw
// bytes.
#ifndef QN_FORMAT_CONVERT_H
#define QN_FORMAT_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_AGENT_NET_ADDR {
    union {
        uint32_t Ip; // IPv4, host byte order as the controller sends it
        uint8_t Ip6[16];
    };
    uint8_t IpType; // 0 IPv4, 1 IPv6
} QN_AGENT_NET_ADDR;

typedef struct _QN_AGENT_PORT_RANGE {
    uint16_t LowerPort;
    uint16_t UpperPort;
} QN_AGENT_PORT_RANGE;

typedef struct _QN_AGENT_IP_RANGE {
    uint32_t StartIp;
    uint32_t EndIp;
} QN_AGENT_IP_RANGE;

// Address type of the NetAddr message.
#define QN_NET_ADDR_IPV4 1
#define QN_NET_ADDR_IPV6 2
#define QN_NET_ADDR_IPV46 3

// A Range of ports: 0; -75 when begin, or the last port of the range, does not fit 16 bits
// (the lower port is written before the upper one is checked); -22 for a missing argument.
int QN_PbToConfPortRange(const Range *PbRange, QN_AGENT_PORT_RANGE *ConfRange);
// A Range of IPv4 addresses: 0; -75 when the range runs past 255.255.255.255; -22 for a
// missing argument.
int QN_PbToConfIpRange(const Range *PbRange, QN_AGENT_IP_RANGE *ConfRange);
// A NetAddr: 0, or -22 for a missing address, an IPv6 field of 0 or more than 16 bytes, or
// another address type. A shorter IPv6 field is copied for its length and zero-padded.
int QN_PbToConfNetAddr(const NetAddr *PbAddr, QN_AGENT_NET_ADDR *ConfAddr);
// Points Field at a copy of the 16-byte Ipv6Addr in the message's field arena: 0 or -12.
int QN_SetIpv6PbByIpv6Addr(QN_MSG *PMsg, const uint8_t Ipv6Addr[16], ProtobufCBinaryData *Field);

// Whether the text, up to its first '/', is an address of the family.
BOOL QN_IsStrIpv4(const char *Str);
BOOL QN_IsStrIpv6(const char *Str);
// Family 2 (into at least 4 bytes, host byte order) or 10 (16 bytes): 0, -22 or minus an errno.
int QN_ConvertIpStrToIpNum(const char *IpStr, int Family, void *IpNum, size_t IpNumLen);
// Four dotted decimal octets, each modulo 256, missing ones 0; 0 when the first octet is 0.
uint32_t QN_FormatIpv4Str2U32(const char *Str);
uint8_t QN_FormatMaskNum2PrefixLen(uint32_t Mask);
uint8_t QN_FormatMaskStr2PrefixLen(const char *Str);
// The first address of the family that the system resolver gives for Domain: 0 or -22.
int QN_GetIpNumByDomain(const char *Domain, int Family, void *IpNum, size_t IpNumLen);
// As QN_GetIpNumByDomain; the time-out and source addresses do not change the resolution.
int QN_GetIpNumByDomainTimeouts(const char *Domain, int Family, void *IpNum, size_t IpNumLen, int TimeoutMs,
                                uint32_t Ipv4SrcIp, const uint8_t *Ipv6SrcIp);

#endif
