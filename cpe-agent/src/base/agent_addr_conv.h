// Conversions between the controller's address messages, the agent's configuration records and
// text: IPv4 and IPv6 addresses, prefixes and ranges, address lists as text, and hexadecimal
// key texts. Results are 0 or a negative errno value unless stated; texts are bounded by the
// caller's size and always NUL-terminated. IPv4 addresses are host-order numbers (the first
// dotted number in the highest byte); IPv6 addresses are 16 bytes in network order.
#ifndef QN_AGENT_ADDR_CONV_H
#define QN_AGENT_ADDR_CONV_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_inet_addr.h"

int QN_GetIpv6AddrFromIpv6Pb(const ProtobufCBinaryData *Ipv6Pb, QN_IN6_ADDR *Ipv6Addr);
int QN_GetIpv6AddrAndMaskFromIpv6CidrPb(const Ipv6Cidr *Ipv6CidrPb, QN_IN6_ADDR *Ipv6Addr, uint8_t *Mask);
int QN_GetIpv6WithMaskByIpv6Type(const Ipv6Type *Ipv6TypePb, QN_IN6_ADDR *Ipv6Addr, uint8_t *Mask);
int QN_GetIpv6RangeByIpv6Type(const Ipv6Type *Ipv6TypePb, QN_IN6_ADDR *LowerIpv6Addr, QN_IN6_ADDR *UpperIpv6Addr);

int QN_IpTypes2Cidr(const IpType *IpTypePtr, uint32_t *Ip, uint8_t *Mask);
// -75 when len is 0 or the range would run past 255.255.255.255.
int QN_IpTypes2Range(const IpType *IpTypePtr, uint32_t *LowerIp, uint32_t *UpperIp);
int QN_GetIpMaskByIPtype(const IpType *IPTypePb, uint32_t *Ip, uint8_t *Mask);
int QN_GetConfIpMaskFromIpCdir(const Cidr *IPv4Cidr, const Ipv6Cidr *IPv6Cidr, QN_CONF_IP_MASK *IpMask);

int QN_IPNum2IPStr(uint32_t IP, uint32_t Mask, char *IPStr, size_t IPStrLen);
void QN_IPNum2DotIPStr(uint32_t IP, char *IPStr, size_t IPStrLen);
int QN_IPNum2DotIPStrWithMask(uint32_t IP, uint8_t Mask, char *IPStr, size_t IPStrLen);
int QN_Ipv6AddrToStringWithMask(const QN_IN6_ADDR *Ipv6Addr, uint8_t Mask, char *Ipv6Str, size_t Ipv6Len);
int QN_IpMaskToStr(const QN_CONF_IP_MASK *IpMask, char *IpMaskStr, size_t IpMaskStrLen);
int QN_GetIPStrByIPtype(const IpType *IPType, char *IPStr, size_t IPStrLen);
int QN_GetIPRangeStrByIPtype(const IpType *IPType, char *BeginIPStr, char *EndIPStr, size_t IPStrLen);
int QN_IPNetmaskStr2CidrStr(const char *IP, const char *Netmask, char *CidrStr, size_t CidrStrLen);
// Not an address: nothing written, no error. The prefix after a '/', else 32 (0 for 0.0.0.0).
void QN_GetIPNumByIPStr(uint32_t *IP, uint8_t *Mask, const char *IPStr, size_t IPStrLen);
// The same for IPv6: else 128 (0 for the all-zero address).
void QN_GetIpv6AddrByIpv6Str(QN_IN6_ADDR *Ipv6, uint8_t *Mask, const char *Ipv6Str, size_t Ipv6StrLen);

// Comma-separated lists (at most 64 address messages); a full buffer drops the later items.
void stringfyIpTypes(size_t n_ips, IpType **iptypes, char *stringIP, size_t totalIPLen);
void stringfyPorts(size_t n_ports, Range **ports, char *stringPort, size_t totalPortLen);

// Byte i from hexadecimal digits 2i and 2i+1; a pair that does not start with a digit leaves
// its byte unchanged.
void QN_ConvertKeyStrToHex(const char *KeyStr, uint32_t KeyLen, uint8_t *KeyHex);

#endif
