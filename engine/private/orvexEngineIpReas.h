// The engine's own IPv4 reassembly: the split-TCP and tunnel code always see whole datagrams.
// One fixed block per engine holds every record (datagrams in progress and the extra byte ranges
// they hold), so a fragment costs no allocation beyond one buffer per datagram. Engine thread only.
#ifndef ORVEX_ENGINE_IP_REAS_H
#define ORVEX_ENGINE_IP_REAS_H

#include <stdint.h>

#include "engine/private/orvexEngineInternal.h"

#define ORV_IP_REAS_HASH_SIZE 256u
#define ORV_IP_REAS_TIMEOUT_MS 15000

// FlagsHdrLen of a datagram: bit 0 the last fragment has arrived, bits 2-5 the header length.
#define ORV_IP_REAS_FLAG_LAST 0x01u
#define ORV_IP_REAS_HDR_LEN_MASK 0x3cu

// One further byte range of a datagram, payload offsets, End exclusive.
typedef struct _ORV_IP_REAS_FRAG {
    uint16_t Start;
    uint16_t End;
    ORV_LIST ListNode;
} ORV_IP_REAS_FRAG;

// One datagram in progress. Addresses and identification as they stand in the header.
typedef struct _ORV_IP_REAS_PACKET {
    uint32_t NetSrcAddr;
    uint32_t NetDstAddr;
    uint16_t NetId;
    uint8_t Protocol;
    uint8_t FlagsHdrLen;
    int32_t TimeoutTime;
    uint16_t Start; // the first contiguous range; End 0 = nothing yet
    uint16_t End;
    QN_OPAQUE_PACKET *OpaquePacket; // the buffer, from the IP header on
    ORV_LIST FragList;              // further ranges, ascending, disjoint, after [Start, End)
    ORV_LIST TimeoutListNode;
    ORV_LIST ListNode; // hash bucket, or the free stack
} ORV_IP_REAS_PACKET;

// The block: this header, then the range records, then the datagram records.
typedef struct _ORV_IP_REAS {
    uint32_t Size;
    ORV_LIST FreeFragStack;
    ORV_LIST FreePacketStack;
    ORV_LIST TimeoutList; // oldest first
    ORV_LIST HashTable[ORV_IP_REAS_HASH_SIZE];
} ORV_IP_REAS;

// Builds the block with room for MaxPackets datagrams and MaxFrags extra ranges; sets IpReas.
ORV_STATUS ORV_IpReasCreate(uint32_t MaxPackets, uint32_t MaxFrags, ORV_ENGINE *Engine);
// Drops every datagram in progress and frees the block; nothing when there is none.
void ORV_IpReasDestroy(ORV_ENGINE *Engine);
// Takes the fragment (always: it is kept or freed here). Answers the whole datagram when this
// fragment completed one, else null.
QN_OPAQUE_PACKET *ORV_IpReasOnReceivePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Fragment);
// Drops the datagrams whose 15 s have passed.
void ORV_IpReasOnTimer(ORV_ENGINE *Engine);
// True when no datagram waits for its fragments (its timer has nothing to expire).
BOOL ORV_IpReasIsEmpty(ORV_ENGINE *Engine);

uint32_t _ORV_IpReasHash(uint32_t NetSrc, uint32_t NetDst, uint16_t NetId, uint8_t Protocol);
ORV_IP_REAS_PACKET *_ORV_IpReasObtainReasPacket(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Fragment);
ORV_IP_REAS_FRAG *_ORV_IpReasAcquireFrag(ORV_ENGINE *Engine, ORV_IP_REAS_PACKET *ReasPacket);
// Frees the ranges after Node that a range ending at End reaches; answers the End of the last one
// freed (or End when none was).
uint16_t _ORV_IpReasReleaseCoveredFrags(ORV_ENGINE *Engine, ORV_LIST *Node, ORV_LIST *ListHead, uint16_t End);
void _ORV_IpReasReleaseReasPacket(ORV_ENGINE *Engine, ORV_IP_REAS_PACKET *ReasPacket);

#endif
