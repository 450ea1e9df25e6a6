// Toeplitz hashes of flows for spreading packets over workers. The system key is the 40-byte
// symmetric key (the byte pair 0x6d 0x5a repeated): its pattern repeats every 16 bits, so
// swapping source and destination (addresses and ports together) leaves the hash unchanged and
// both directions of a flow land on one worker.
#ifndef QN_TOEPLITZ_H
#define QN_TOEPLITZ_H

#include <stdint.h>

#include "tessel/common/five_tuple.h"
#include "tessel/include/qn_inet_addr.h"

#define QN_TOEPLITZ_KEY_LEN 40

extern const uint8_t g_QnToeplitzSymmetricKey[QN_TOEPLITZ_KEY_LEN];

// The Toeplitz hash of Len input bytes with any key: for every input bit (most significant
// first) that is set, the 32 key bits starting at that bit position are XORed into the result.
// Key bits past the end of the key continue from its start.
uint32_t QN_ToeplitzHashWithKey(const uint8_t *Key, uint32_t KeyLen, const uint8_t *Input, uint32_t Len);

// The same with the system key (table-driven).
uint32_t QN_ToeplitzHash(const uint8_t *Input, uint32_t Len);

// Addresses as passed in (network order), ports as 16-bit values in host memory order.
uint32_t QN_DoCalcToeplitzHashIPv4(QN_BE32 SrcAddr, QN_BE32 DstAddr, uint16_t SrcPort, uint16_t DstPort);
uint32_t QN_DoCalcToeplitzHashIPv6(const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, uint16_t SrcPort,
                                   uint16_t DstPort);
uint32_t QN_DoCalcToeplitzHashBy5TupleIPv4(QN_BE32 SrcAddr, QN_BE32 DstAddr, uint8_t Proto, uint16_t SrcPort,
                                           uint16_t DstPort);
uint32_t QN_DoCalcToeplitzHashBy5TupleIPv6(const QN_IN6_ADDR *SrcAddr, const QN_IN6_ADDR *DstAddr, uint8_t Proto,
                                           uint16_t SrcPort, uint16_t DstPort);

// Over a flow tuple (ports in host order): addresses and ports in network order, by IpType.
uint32_t QN_DoCalcToeplitzHashBy4Tuple(const QN_5TUPLE *Key);
// Addresses, protocol and ports; the IPv4 form takes the ports as stored (host order), the
// IPv6 form in network order.
uint32_t QN_DoCalcToeplitzHashBy5Tuple(const QN_5TUPLE *Key);

#endif
