// NFQUEUE: the queues of each served interface, the per-packet decision and the reader that the
// datapath poll loop calls when the queue socket is readable. Packets without the bypass mark are
// handed to packet I/O (which keeps its own copy, so the kernel's is dropped); the others, and
// any packet that could not be handed over, are accepted back unchanged. Results are 0 or a
// positive errno value.
#ifndef QN_NFQUEUE_H
#define QN_NFQUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "service/intf_monitor.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/include/qn_types.h"

#define QNENV_NFQ_MAX_INTF 8
// The queue and the socket buffer hold a few milliseconds of traffic at the drain rate, large
// (GSO) packets included; beyond that the kernel drops (and counts) as for any full queue.
#define QNENV_NFQ_RCVBUF_SIZE 0x1000000U
#define QNENV_NFQ_COPY_RANGE 0xffffU
#define QNENV_NFQ_QUEUE_MAXLEN 4096U
// One receive holds a whole queued message: the copy range and the netlink attributes around it.
#define QNENV_NFQ_RX_BUF_SIZE (QNENV_NFQ_COPY_RANGE + 1U + 4096U)
// Messages taken by one receive call, and at most per readiness of the socket: the poll loop
// serves its other descriptors between two drains.
#define QNENV_NFQ_RX_BATCH 32U
#define QNENV_NFQ_RX_BUDGET 256U

struct nfq_handle;
struct nfq_q_handle;

typedef struct _QNENV_NFQ {
    struct nfq_handle *Handle;
    int Fd;
    uint32_t BypassMark;
    uint16_t QueueBase;
    uint64_t IdBitmap; // bit i while interface id i is in use
    int32_t EntryNum;
    QN_LIST_HEAD EntryList; // QNENV_NFQ_INTF, in order of creation
    uint8_t *RxBuf;         // QNENV_NFQ_RX_BATCH buffers of QNENV_NFQ_RX_BUF_SIZE
    uint32_t Failed;        // packets of the current pass accepted unchanged or left without a verdict
    uint64_t FailedTotal;   // the same, since the queue was made
    // The two queues, without segmentation offload, that take the interfaces' UDP (see
    // QNEnv_NfqSplitQueueNum); null when they could not be made.
    struct _QNENV_NFQ_INTF *Split;
} QNENV_NFQ;

// Packets handed over during one pass, dropped from the kernel's queue by one batched verdict
// (every id up to the highest: the ids of a queue rise in delivery order, and the packets
// accepted in between already have their own verdict).
typedef struct _QNENV_NFQ_DROP {
    BOOL Pending;
    uint32_t MaxId;
    uint32_t Bytes; // of the packets the pending verdict covers
} QNENV_NFQ_DROP;

// A queue's pending drop verdict is set early once it covers this many bytes: until the verdict
// the kernel keeps each packet, and a local sender counts what it keeps against its small
// transmit budget, so a batch of large packets would hold the sender still while it is copied.
#define QNENV_NFQ_DROP_FLUSH_BYTES 0x10000U

typedef struct _QNENV_NFQ_INTF {
    QN_LIST_HEAD List;
    QNENV_NFQ *Root;
    uint16_t IntfId;
    // The id's two queues: base+2*id receives what arrives on the interface (quiltnet_in),
    // base+2*id+1 what the host sends on it (quiltnet_out), as the interface's rules target them.
    struct nfq_q_handle *QueueIn;
    struct nfq_q_handle *QueueOut;
    QNENV_NFQ_DROP DropIn;
    QNENV_NFQ_DROP DropOut;
    QNENV_INTF Intf; // its name and flags; HasIpv4/HasIpv6: the families whose rules it has
} QNENV_NFQ_INTF;

// The queue number of an interface id and direction (may exceed 16 bits for a high base: such a
// queue cannot exist).
uint32_t QNEnv_NfqQueueNum(uint16_t QueueBase, uint16_t IntfId, BOOL Inbound);

// The queue of a direction that takes the UDP of every interface (their rules target it while it
// exists), and to which a whole UDP packet with segmentation offload is sent on: NFQUEUE does not
// pass its segment size, so only the kernel can cut it into the datagrams its sender meant, which
// it does when it queues it to a queue that does not take such packets whole. All of a flow's
// datagrams take that one queue, so the datagrams of a frame keep their place among the others.
// It lies above every interface's queues.
uint32_t QNEnv_NfqSplitQueueNum(uint16_t QueueBase, BOOL Inbound);

// 0, 12 or 95.
int QNEnv_NfqCreate(uint16_t QueueBase, uint32_t BypassMark, QNENV_NFQ **Nfq);
// Brings the entries in line with an interface set; always 0.
int QNEnv_NfqUpdate(QNENV_NFQ *Nfq, const QNENV_INTF_SET *Set);
// Drains the queue socket (bounded), handing each packet over, then sets one batched drop
// verdict per queue: 0, the errno of a failed receive, or 74 when a packet was accepted back or
// a message could not be handled.
int QNEnv_NfqReadPackets(QNENV_NFQ *Nfq);
int QNEnv_NfqFd(const QNENV_NFQ *Nfq);
// Removes every entry (its rules and queues) and closes the handle; accepts null.
void QNEnv_NfqDestroy(QNENV_NFQ *Nfq);
// The interface records of at most 8 entries, in list order.
void QNEnv_NfqGetIntfSet(const QNENV_NFQ *Nfq, QNENV_INTF_SET *Set);

#endif
