// Resolution of a probe destination by one query sent straight to a fixed public resolver.
#ifndef QUILTNET_PROBE_C_DNS_RESOLVE_H
#define QUILTNET_PROBE_C_DNS_RESOLVE_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"

// One address of Domain (AF_INET: u32 host order into 4 bytes; AF_INET6: 16 bytes) within
// TimeoutMs: 0, -22 (arguments, short reply, RCODE, query), -110 (no reply), -2 (no address of
// the family), or a socket step's negative errno. A datagram that does not carry the query's
// identifier is no reply; with a source address the kernel chooses the source port.
QN_ERR_T QNCtrl_ProbeCDnsResolveDomain(const char *Domain, int Family, void *IpNum, size_t IpNumLen, uint32_t SrcIpv4,
                                       const QN_IN6_ADDR *SrcIpv6, uint32_t TimeoutMs);
// The first address of Family in the answers of the Len-byte reply: 0, -22 for a short reply or
// one with an RCODE, -2 when none is found. The walk never leaves the reply: a name, pointer or
// RDLENGTH that would ends it as a reply without an address.
QN_ERR_T QNCtrl_ProbeCDnsReadAddress(const uint8_t *Reply, size_t Len, int Family, void *IpNum);

#endif
