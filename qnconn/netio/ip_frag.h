// IPv4 reassembly: fragments are collected per datagram (identification, source, destination,
// protocol) in 1024 hash buckets and joined in the descriptor of the fragment that completes
// them. A datagram not complete 30 s after its first fragment is thrown away. The bytes held in
// all queues are capped, so that a flood of fragments cannot take the process's memory.
#ifndef QN_IP_FRAG_H
#define QN_IP_FRAG_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"

#define QN_IPFRAG_BUCKETS 1024
#define QN_IPFRAG_SEED 0xa1b2c3d4U
#define QN_IPFRAG_MAX_DEPTH 128
#define QN_IPFRAG_TIMEOUT_SECS 30
// Payload bytes held in all queues at most; a fragment beyond it is not taken (-ENOBUFS).
#define QN_IPFRAG_MEM_LIMIT (16U * 1024U * 1024U)

// 1024.
int QN_IpFragInit(void);
// 1024; frees every queue still held.
int QN_IpFragExit(void);
// Pkt's data starts at an IPv4 fragment. 0: the datagram is complete in Pkt. -115: kept.
// Negative: failure; *Taken is 1 when Pkt no longer belongs to the caller (never for -ENOMEM, a
// chain too long or no queue memory, and -ENOBUFS, the cap reached).
int QN_IpDeFrag(QN_OPAQUE_PACKET *Pkt, int *Taken);
// Payload bytes held in all queues (for tests and statistics).
uint64_t QN_IpFragMemUsed(void);

#endif
