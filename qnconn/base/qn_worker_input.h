// The worker input record: the fixed record at the start of a packet descriptor's WorkerPriData
// that tells the datapath worker where a packet came from and where it may go. Packet entry
// writes it, the tunnel layer rewrites it for decapsulated packets, the engine output writes it
// for packets coming back from the engine; the worker enqueue copies it into the descriptor and
// the pipeline copies it into the packet key. Whoever writes it first zeroes the whole record.
// The from-WAN byte follows it.
#ifndef QN_WORKER_INPUT_H
#define QN_WORKER_INPUT_H

#include <stddef.h>
#include <stdint.h>

// Port types of the input and output fields.
typedef enum _QN_NETIO_TYPE {
    QN_NETIO_TYPE_NONE = 0, // output not chosen yet: system routing decides
    QN_MATCH_TYPE_LAN = 1,
    QN_NETIO_TYPE_WAN = 2,
    QN_NETIO_TYPE_C2C = 3,         // connection to a peer site
    QN_NETIO_TYPE_C2P = 4,         // connection to a point of presence
    QN_NETIO_TYPE_TRANSPARENT = 5, // transparent connection
    QN_NETIO_TYPE_LOCAL = 6,       // the local host
} QN_NETIO_TYPE;

#pragma pack(push, 1)
typedef struct _QN_DP_WORKER_INPUT {
    uint8_t InType; // QN_NETIO_TYPE of the port the packet came from
    uint8_t Rsvd0[3];
    uint32_t InId;   // LAN, WAN or connection id of that port
    uint8_t OutType; // pre-selected output type; 0: not chosen
    uint8_t Rsvd1[3];
    uint32_t OutId;         // pre-selected output id
    uint8_t TunnelData[16]; // filled by the tunnel layer
    uint8_t Flags;          // bit 0 is copied into the packet key
    uint8_t Rsvd2;
    uint16_t L3Proto; // EtherType, network byte order: 0x0800 or 0x86DD
    uint32_t Tag;     // set by the tunnel layer for decapsulated packets
} QN_DP_WORKER_INPUT;
#pragma pack(pop)

static_assert(sizeof(QN_DP_WORKER_INPUT) == 40, "worker input record");
static_assert(offsetof(QN_DP_WORKER_INPUT, InId) == 4, "input id");
static_assert(offsetof(QN_DP_WORKER_INPUT, OutType) == 8, "output type");
static_assert(offsetof(QN_DP_WORKER_INPUT, OutId) == 12, "output id");
static_assert(offsetof(QN_DP_WORKER_INPUT, TunnelData) == 16, "tunnel data");
static_assert(offsetof(QN_DP_WORKER_INPUT, Flags) == 32, "flags");
static_assert(offsetof(QN_DP_WORKER_INPUT, L3Proto) == 34, "L3 protocol");
static_assert(offsetof(QN_DP_WORKER_INPUT, Tag) == 36, "tag");

// The from-WAN byte stands right behind the record in WorkerPriData.
#define QN_DP_WORKER_FROM_WAN_OFFSET sizeof(QN_DP_WORKER_INPUT)

// The worker a packet's receive hash chooses (QN_DpWorkerEnqueuePkt).
#define QN_DP_WORKER_BY_HASH 255

#endif
