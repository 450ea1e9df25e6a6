// The DNS relay: queries sent to configured servers through the datapath's own UDP sockets (one
// per server, connected to it), answers turned back into packets from the address the client
// asked and injected as WAN input. Without servers it stays in bypass.
#ifndef QN_DNS_RELAY_H
#define QN_DNS_RELAY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tessel/include/qn_inet_addr.h"

#define QN_DNS_RELAY_MAX_SERVERS 8
#define QN_DNS_RELAY_MAP_SIZE 65536
#define QN_DNS_RELAY_PKT_BUF 3072

typedef struct _QN_DNS_RELAY_TUPLE {
    uint32_t Type; // 0 IPv4, 1 IPv6
    uint8_t Src[16];
    uint8_t Dst[16];
    uint16_t SrcPort; // network order
    uint16_t DstPort;
} QN_DNS_RELAY_TUPLE;

static_assert(sizeof(QN_DNS_RELAY_TUPLE) == 40, "transaction map entry");

int QN_DnsRelayInit(const QN_IP_TYPE_ADDR *Servers, uint64_t Count);
void QN_DnsRelayDestroy(void);
int QN_DnsRelayUpdate(const QN_IP_TYPE_ADDR *Servers, size_t Count);
// Comma-separated addresses (at most 8 taken); -22 at the first piece that does not parse.
int QN_DnsRelayUpdateByString(const char *Text, uint32_t Unused);
int QN_DnsRelayIsByPass(void);
// Ip4Hdr or Ip6Hdr (one of them), the UDP header and the DNS message. 0 or negative.
int QN_UspaceNetIoWanDnsOutput(const uint8_t *Ip4Hdr, const uint8_t *Ip6Hdr, const uint8_t *UdpHdr, const uint8_t *Msg,
                               uint32_t MsgLen);
// Reads one answer from relay socket TblId and injects it. 0 or negative.
int QN_UspaceNetIoDnsRelayRecv(int8_t TblId);

// Counters of answers refused: unasked (no query with that id and server), repeated (the query
// was answered already), truncated (shorter than a DNS header or cut by the receive buffer).
typedef struct _QN_DNS_RELAY_STATS {
    std::atomic<uint64_t> Unasked;
    std::atomic<uint64_t> Repeated;
    std::atomic<uint64_t> Truncated;
} QN_DNS_RELAY_STATS;
extern QN_DNS_RELAY_STATS g_QnDnsRelayStats;

#endif
