// Packet I/O's start record and entry points as the datapath process uses them. Until packet I/O
// itself is built, netio_standin.cpp serves them as a transparent relay: every packet handed
// over is written straight back through the output function (the TUN device), unchanged.
#ifndef QN_NETIO_STANDIN_H
#define QN_NETIO_STANDIN_H

#include <stdint.h>

// Writes one packet out: direction, bytes, length, a fourth integer; 0 or a positive errno.
typedef int (*QN_USPACE_OUTPUT_FUNC)(int Direction, const uint8_t *Bytes, uint16_t Length, int Arg);
typedef void (*QN_USPACE_DIRECT_NOTIFY_FUNC)(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);

#define QN_NETIO_PKT_KIND_RX 1    // received from the network: input code 2
#define QN_NETIO_PKT_KIND_LOCAL 2 // sent by the local host, not captured

typedef struct _QN_USPACE_DATAPATH_CFG {
    QN_USPACE_OUTPUT_FUNC OutputFunc;
    const void *StreamOps;
    const char *PcapDirRoot;
    uint32_t PcapDirRootLen;
    QN_USPACE_DIRECT_NOTIFY_FUNC DirectNotifyFunc;
    const void *NetworkProtect;
    const void *IoEventListenerOps;
    const void *DnsRelayConf;
    const void *DnsRelayArg;
} QN_USPACE_DATAPATH_CFG;

// Stores the output function and starts the datapath core's modules (among them the dispatch
// and IMC servers, datapath_core_standin.h), then takes the capture root and the in-process
// notification function. 0 or more on success, negative on failure (nothing stays started).
int QN_UspaceDatapathInit(const QN_USPACE_DATAPATH_CFG *Cfg);
// Stops the datapath core's modules and forgets the output and notification functions.
void QN_UspaceDatapathRelease(void);
// Processes one packet (copied): packet I/O's result, negative when the packet was not taken.
int QN_UspaceNetIoPktProcess(int Kind, int StreamFlag, uint8_t StreamId, const uint8_t *Bytes, uint32_t Length,
                             int Last);
// -22 for a missing text, a length of 0 or above 512; else 0.
int QN_NetIoPcapDirRootSet(const char *Root, uint32_t Length);

#endif
