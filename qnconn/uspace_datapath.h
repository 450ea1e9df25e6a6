// Packet I/O's start record and entry points as the datapath process uses them: the datapath
// start with the host's output function (the TUN write), the entry of each queued packet, and
// the capture root.
#ifndef QN_USPACE_DATAPATH_H
#define QN_USPACE_DATAPATH_H

#include <stdint.h>

// The output function's type and its argument flags.
#include "qnconn/netio/netio_upcalls.h"

typedef void (*QN_USPACE_DIRECT_NOTIFY_FUNC)(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);

// Entry types.
#define QN_NETIO_PKT_KIND_RX 1    // received from the network (WAN ingress)
#define QN_NETIO_PKT_KIND_LOCAL 2 // sent by the local host, not captured

// Entry flags (the last argument of QN_UspaceNetIoPktProcess): the transport checksum of the
// packet is partial (offloaded; the kernel has not completed it).
#define QN_USPACE_PKT_F_CSUM_PARTIAL 0x1

typedef struct _QN_USPACE_DATAPATH_CFG {
    QN_USPACE_OUTPUT_FUNC OutputFunc;
    const void *StreamOps; // four functions; the fourth transmits on a stream
    const char *PcapDirRoot;
    uint32_t PcapDirRootLen;
    QN_USPACE_DIRECT_NOTIFY_FUNC DirectNotifyFunc;
    int (*NetworkProtect)(void *Arg);
    const void *IoEventListenerOps; // QN_IO_EVENT_LISTENER_OPS
    const void *DnsRelayConf;       // QN_IP_TYPE_ADDR[DnsRelayArg]
    uint64_t DnsRelayArg;
} QN_USPACE_DATAPATH_CFG;

// Starts reassembly, registers the output, starts the datapath (its modules, NetIo among them)
// and the DNS relay. 0, or the first failure (negative).
int QN_UspaceDatapathInit(const QN_USPACE_DATAPATH_CFG *Cfg);
// Stops the datapath, forgets the output function, stops the DNS relay and reassembly.
int QN_UspaceDatapathRelease(void);
// One packet (copied). 0: taken (queued, kept, consumed or dropped): the caller drops its copy.
// Negative: not taken (not for the datapath, or it does not fit a descriptor): the caller lets
// its copy go on unchanged. Kind 1 is WAN ingress, any other value local; Flags as above.
int QN_UspaceNetIoPktProcess(int Kind, int StreamFlag, uint8_t StreamId, const uint8_t *Bytes, uint32_t Length,
                             int Flags);
// The end of a batch of entries: wakes the processors whose wake-up a packet of the batch held
// back, so that the batch's last packets never wait for the processors' loop timer.
void QN_UspaceNetIoPktFlush(void);
// A packet made in the datapath (a DNS relay answer), entered as received from the WAN; one
// not taken leaves through the output unchanged. 0 or the negative result of the entry.
int QN_UspaceNetIoPktInject(const uint8_t *Bytes, uint32_t Length);
// The capture root (set before the start): -22 for a missing text, a length of 0 or above 512.
int QN_NetIoPcapDirRootSet(const char *Root, uint32_t Length);
// The start record's output function while the datapath runs, else nullptr.
QN_USPACE_OUTPUT_FUNC QN_UspaceOutputFuncGet(void);

#endif
