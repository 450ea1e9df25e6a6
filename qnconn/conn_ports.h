// What packet I/O asks of the tunnel connection layer: whether a port is a tunnel port, the
// hash index a tunnel header carries, and the two counters packet I/O keeps for it.
#ifndef QN_CONN_PORTS_H
#define QN_CONN_PORTS_H

#include <stdint.h>

#include <atomic>

#include "tessel/common/opaque_packet.h"

// Non-zero when the UDP port (host order) is one of the tunnel ports.
int QN_IsConnPkt(uint16_t Port);
// Non-zero when the TCP port (host order) is the transparent-connection port.
int QN_IsTransConnPkt(uint16_t Port);
// Non-zero with the 7-bit hash index of a version-2 tunnel header behind the UDP header.
int QN_ProtQncPktGetHashIdx(const QN_OPAQUE_PACKET *Pkt, uint8_t *HashIdx);

typedef struct _QN_CONN_RX_STATS {
    std::atomic<uint64_t> rx_inval_len_drop;
    std::atomic<uint64_t> rx_conn_qnchdr_bad_drop;
} QN_CONN_RX_STATS;

extern QN_CONN_RX_STATS g_QnConnRxStats;

#endif
