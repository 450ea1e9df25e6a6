// IPv4 and IPv6 addresses, ports, prefix lengths and MAC addresses as text. The parsers read at
// most CharCnt characters (and stop at the first character that cannot belong to the value, a
// terminating NUL included), skip whitespace before and after the value, and return the
// position just after what they consumed, or nullptr. The formatters write through QN_SNPrintf
// and return its result.
#ifndef QN_ADDR_TEXT_H
#define QN_ADDR_TEXT_H

#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"

// Longest text of an IPv6 address, with its NUL (the size of INET6_ADDRSTRLEN).
#define QN_IP6_ADDR_STR_LEN 46
#define QN_IP4_ADDR_STR_LEN 16

// The address in host byte order (first number in the highest byte); 0 on failure.
char *QN_SafeStrGetIp4Addr(const char *SrcStr, uint32_t CharCnt, uint32_t *Ip4Addr);
// 0 to 65535; 0 on failure.
char *QN_SafeStrGetPort(const char *SrcStr, uint32_t CharCnt, uint16_t *Port);
// 0 to 32; 0 on failure.
char *QN_SafeStrGetMask(const char *SrcStr, uint32_t CharCnt, uint8_t *Mask);
// "a.b.c.d", the delimiter (when not 0), then a port if anything follows; both 0 on failure.
char *QN_SafeStrGetIp4AddrPort(const char *SrcStr, uint32_t CharCnt, char Delimiter, uint32_t *Ip4Addr, uint16_t *Port);
// "a.b.c.d/len" or "a.b.c.d" (length 32); address 0 on failure.
char *QN_SafeStrGetIp4AddrMask(const char *SrcStr, uint32_t CharCnt, uint32_t *Ip4Addr, uint8_t *Mask);
// The output is written only on success.
char *QN_SafeStrGetIp6Addr(const char *SrcStr, uint32_t CharCnt, QN_IN6_ADDR *Ip6Addr);
// "addr/len" (1 to 128) or "addr" (128); outputs written only on success.
char *QN_SafeStrGetIp6AddrPrefix(const char *SrcStr, uint32_t CharCnt, QN_IN6_ADDR *Ip6Addr, uint32_t *Prefix);
// IPv4 (stored as 4 bytes in network order) or IPv6 (16 bytes) by type; written only on success.
char *QN_SafeStrGetIpAddr(const char *SrcStr, uint32_t CharCnt, QN_IN_ADDR_TYPE AddrType, void *Addr);
// IPv6 when a ':' occurs in the text, else IPv4; FALSE (record all zero) for an unreadable
// text or the zero address.
BOOL QN_SafeStrGetIpTypeAddr(const char *IpStr, uint32_t IpStrLen, QN_IP_TYPE_ADDR *IpTypeAddr);
// "xx:xx:xx:xx:xx:xx"; the output is written only on success.
char *QN_SafeStrGetEthAddr(const char *SrcStr, uint32_t CharCnt, QN_ETH_ADDR *EthAddr);

uint32_t QN_SafeStrFormatIp4Addr(char *OutStr, uint32_t CharCnt, QN_IN_ADDR Addr);
uint32_t QN_SafeStrFormatIp6Addr(char *OutStr, uint32_t CharCnt, const QN_IN6_ADDR *Addr);
// By type; 0 and nothing written for another type.
uint32_t QN_SafeStrFormatIpAddr(char *OutStr, uint32_t CharCnt, QN_IN_ADDR_TYPE AddrType, const void *Addr);
// Buffer, holding the address text (IPv6 unless AddrType is IPv4).
char *QN_SafeStrFormatIpTypeAddr(char *Buffer, uint32_t BufferSize, const QN_IP_TYPE_ADDR *IpTypeAddr);

#endif
