// The layer-3 TUN device (named by -t, default "tun99") through which the datapath writes every packet it
// emits; the kernel then handles it as received on that interface. The datapath never reads
// from it. Results are 0 or a positive errno value.
#ifndef QN_TUN_DEVICE_H
#define QN_TUN_DEVICE_H

#include <stdint.h>

#define _SYSCTL_IF_RP_FILTER "/proc/sys/net/ipv4/conf/%s/rp_filter"
#define _SYSCTL_IF_ACCEPT_LOCAL "/proc/sys/net/ipv4/conf/%s/accept_local"

// Queues of the device at most: each is written by a thread of its own (service/tun_writer.h).
#define QNENV_TUN_MAX_QUEUES 4

typedef struct _QNENV_TUN {
    int Fd;         // -1 while the handle does not own a descriptor; the first queue
    char Name[16];  // the name the kernel gave the interface
    int Offload;    // 1 when the device took checksum and TCP segmentation offload (TUNSETOFFLOAD)
    int UdpOffload; // 1 when it took UDP segmentation offload too (kernels from 6.2)
    // The device's queues (IFF_MULTI_QUEUE): QueueFds[0] is Fd; 1 when the kernel refused more.
    uint32_t Queues;
    int QueueFds[QNENV_TUN_MAX_QUEUES];
} QNENV_TUN;

// 0, 22 for an empty name or one of 16 characters or more, 12, or the errno of the failing step.
// Opens QNEnv_TunQueueTarget() queues of the device, fewer when the kernel refuses more.
int QNEnv_TunCreate(const char *IfName, QNENV_TUN **Tun);
// Queues a new device gets: the online processors, at least 1 and at most QNENV_TUN_MAX_QUEUES.
uint32_t QNEnv_TunQueueTarget(void);
// The flow hash that picks a packet's queue: every packet of one flow and direction gets the same
// value, so one writer keeps them in order.
uint32_t QNEnv_TunFlowHash(const uint8_t *Bytes, uint32_t Length);
// Brings the interface down and closes the descriptor (which deletes the interface); frees.
void QNEnv_TunDestroy(QNENV_TUN *Tun);
// Writes one packet to the datapath's TUN descriptor (QN_TunFd), through the TUN writer thread
// while it runs (0 once queued; a failed write is counted there), else at once: 0, the errno of
// the write, or 5 for a short write. Arg tells the checksum state. The datapath's output function.
int QNEnv_TunSend(int Direction, const uint8_t *Bytes, uint32_t Length, int Arg);
// The virtio-net header QNEnv_TunSend puts in front of the packet for the output argument Arg:
// where the kernel completes a partial transport checksum (behind any IPv6 extension headers),
// and the segmentation of a TCP packet beyond one segment. All zero when the kernel is to take the
// packet as it stands.
struct QNENV_VNET_HDR;
void QNEnv_TunVnetHdr(const uint8_t *Bytes, uint32_t Length, int Arg, struct QNENV_VNET_HDR *Hdr);

// The TUN interface name of this run (-t): set once in main before any worker starts, read by
// the rules, the monitors and the agent. "tun99" until set.
void QN_TunNameSet(const char *Name);
const char *QN_TunName(void);

// The descriptor of the datapath's TUN device, or -1; read by every thread that emits a packet.
int QN_TunFd(void);
// Publishes (or, with null, withdraws) the TUN device of the datapath, with the TUN writer threads
// that serve its queues: started on publishing, stopped (after writing what they hold) on
// withdrawal.
void QN_TunFdSet(const QNENV_TUN *Tun);

// Interface flags: (flags | Set) & ~Clear.
int _QNEnv_SetIfFlags(const char *IfName, uint32_t Set, uint32_t Clear);
// Writes Value to the /proc/sys file named by PathFormat with the interface name.
int _QNEnv_SysSetIfCfgInt(const char *PathFormat, const char *IfName, int32_t Value);

#endif
