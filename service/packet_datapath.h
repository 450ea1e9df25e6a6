// The datapath process's entry into the packet datapath and its exit through the TUN device.
#ifndef QN_PACKET_DATAPATH_H
#define QN_PACKET_DATAPATH_H

#include <stdint.h>

#define QN_PKT_DIR_OUTBOUND 0
#define QN_PKT_DIR_INBOUND 1

// Starts the packet datapath with the TUN device as its output: the result of its start
// (0 or more on success, negative on failure).
int QN_PacketDatapathInit(void);
void QN_PacketDatapathRelease(void);
// A packet from NFQUEUE: packet I/O copies it. 0: taken (the kernel's copy is dropped);
// negative: not taken (the kernel's copy goes on). Flags: QN_USPACE_PKT_F_*.
int QN_PacketEnterDatapath(int Direction, const uint8_t *Bytes, uint32_t Length, int Flags);

// The end of a batch of packets from NFQUEUE: no packet of it waits for the datapath's timer.
void QN_PacketDatapathFlush(void);

#endif
