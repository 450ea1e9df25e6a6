// The TUN writers: one thread per queue of the TUN device that writes the packets the datapath
// emits, each flow's in the order they were handed over (a flow's hash always picks the same
// writer). A write to the device runs the kernel's whole receive path for
// the packet (routing, filtering, forwarding or local delivery) on the writing thread; done
// here, that work overlaps the packet thread's work on the packets that follow instead of
// stalling it. Packets wait in a ring of bytes allocated once; a producer that finds it full
// waits for room (back-pressure on the packet thread, as a full device queue would be), so a
// handed-over packet is never dropped here. Results are 0 or a positive errno value.
//
// Threads: Put from any thread (a mutex per writer orders its producers); Start and Stop from the
// thread that publishes the device.
#ifndef QN_TUN_WRITER_H
#define QN_TUN_WRITER_H

#include <stdint.h>

// Bytes of the ring: some milliseconds of traffic at the device's write rate, and always room for
// the largest packet (64 KiB and its header).
#define QNENV_TUN_WRITER_RING_BYTES (2U << 20)

// Start flag: the device takes segmentation offload (TUNSETOFFLOAD accepted): in-order TCP
// segments of a flow that wait together are written as one frame (service/tun_coalesce.h).
#define QNENV_TUN_WRITER_COALESCE 0x1U
// Start flag: the device also takes UDP segmentation offload: the datagrams handed over with
// Outward set merge as well (service/tun_coalesce.h).
#define QNENV_TUN_WRITER_COALESCE_UDP 0x2U

// Starts one writer on each of the Count descriptors (queues of one device, at most
// QNENV_TUN_MAX_QUEUES): 0, EINVAL, EBUSY while writers run, ENOMEM, or the errno of a thread's
// creation (then none runs).
int QNEnv_TunWriterStart(const int *Fds, uint32_t Count, uint32_t Flags);
// Writes out what is queued, then stops and joins the threads; nothing when none runs.
void QNEnv_TunWriterStop(void);
// Writers running: 0 while none.
uint32_t QNEnv_TunWriterCount(void);
// Queues one packet behind its header (both copied) on the writer its flow hash picks: 0, or
// EBADF when no writer runs or it is stopping (the caller writes the packet itself), or EMSGSIZE
// for a packet beyond 64 KiB. Outward: the datapath's own packet towards the network, whose
// datagrams may merge.
int QNEnv_TunWriterPut(uint32_t Hash, const void *Hdr, uint32_t HdrLen, const uint8_t *Bytes, uint32_t Length,
                       bool Outward = false);
// Packets whose write failed or was short, since the process started, over every writer.
uint64_t QNEnv_TunWriterFailed(void);
// Packets that left inside frames of two or more, since the process started, over every writer.
uint64_t QNEnv_TunWriterMerged(void);

#endif
