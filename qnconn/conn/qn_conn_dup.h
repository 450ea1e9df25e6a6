// Duplicated connections: a pair sends every user packet on both connections with one 24-bit
// packet id; the receiver lets the first copy of each id through and drops the later one.
#ifndef QN_CONN_DUP_H
#define QN_CONN_DUP_H

#include <stdint.h>

#include <atomic>

#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_lock.h"

typedef struct _QN_CONN_DUP {
    std::atomic<uint32_t> TxPktId{0}; // low 24 bits: the next packet's id
    QN_SPINLOCK_T Lock;
    uint8_t Window[65536]; // per low 16 bits of an id: the top 8 bits last seen
    // Per slot: Window holds an id seen since the pair came up. A slot not marked holds none, so
    // every epoch passes there (0xFF too).
    uint8_t Seen[65536 / 8];
} QN_DUP_CONN_INFO;

// A record with every window slot at 0xFF and none seen, or null.
QN_DUP_CONN_INFO *QN_DupConnInfoCreate(void);
// Forgets every id seen: the pair comes up anew, and the peer's ids may start again at 0.
void QN_DupConnWindowReset(QN_DUP_CONN_INFO *Info);
void QN_DupConnInfoDelete(QN_DUP_CONN_INFO *Info);
// The id of the next packet; advances the counter modulo 2^24 (the top 8 bits kept).
uint32_t QN_DupConnNextTxId(QN_DUP_CONN_INFO *Info);
// True when the id was not seen yet (it is marked seen).
bool QN_DupConnWindowCheck(QN_DUP_CONN_INFO *Info, uint32_t PktId);
// The receive filter: takes the packet; a duplicate is counted and dropped, a new one goes on
// the receive road. Always 0.
int QN_DupConnPktRcv(QN_DUP_CONN_INFO *Info, QN_OPAQUE_PACKET *Pkt, uint32_t ConnId, uint32_t PktId, uint8_t WanId,
                     uint8_t Priority);

#endif
