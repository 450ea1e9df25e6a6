// The engine's own packet capture: each engine records what it receives and sends into a LAN and a
// WAN pcap file, with marker records at notable moments. The engine thread only filters, copies at
// most the snap length and queues; the one writer thread "BasePcap" writes and rotates the files.
#ifndef QUILTNET_BASE_IO_H
#define QUILTNET_BASE_IO_H

#include <stdint.h>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineFlow.h"

// ORV_BaseIoPcapLogPacket and the record kinds are in orvapi.h: the datapath calls it.

// Bytes of one kind that may wait for the writer.
#define ORV_BASE_IO_QUEUE_LIMIT 134217728u
#define ORV_BASE_IO_DEFAULT_PCAP_DIR "/mnt/asec/orvex/log"

int QN_BaseIoInit(void);
void QN_BaseIoRelease(void);
void ORV_BaseIoRef(ORV_OPAQUE_ENGINE *OpaqueEngine);
void ORV_BaseIoDeref(ORV_OPAQUE_ENGINE *OpaqueEngine);
BOOL ORV_BaseIoPcapStart(ORV_OPAQUE_ENGINE *OpaqueEngine);
void ORV_BaseIoPcapStop(ORV_OPAQUE_ENGINE *OpaqueEngine);
void ORV_BasePcapLogMarker(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t IfIndex, const ORV_FLOW_KEY *Key, uint32_t Marker,
                           uint32_t Params);
int QN_BaseIoPcapDirGet(uint8_t EngineId, char *Buf, uint32_t Size);
BOOL ORV_BaseIoQueueWork(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t Type, uint32_t Len1, const void *Data1,
                         uint32_t Len2, const void *Data2);
void *ORV_BaseIoThread(void *Arg);
// The address, sampling and protocol filters for an IPv4 pair (host order).
BOOL orvexFilterLogPacket(const ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t SrcIp, uint32_t DstIp, uint8_t Proto);
// Waits until the writer has taken and written every queued record (tests and shutdown).
void QN_BaseIoFlush(void);

#endif
