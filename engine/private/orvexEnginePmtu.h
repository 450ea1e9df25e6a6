// The engine's path-MTU cache per virtual interface and destination, fed by ICMP fragmentation
// needed / packet too big and by the split-TCP probes, and the MTU step tables with which the
// split-TCP code shrinks a segment size after a suspected black hole and grows it back. The cache
// exists only while an engine runs with a non-zero PmtuTimeoutMS; the step functions work always.
// Engine thread only.
#ifndef ORVEX_ENGINE_PMTU_H
#define ORVEX_ENGINE_PMTU_H

#include <stdint.h>

#include "engine/private/orvexEngineInternal.h"

#define ORV_PMTU_STEP_CNT_V4 6u
#define ORV_PMTU_STEP_CNT_V6 5u
// Network MTUs, highest first.
extern const uint16_t _ORV_PMTU_STEP_V4[ORV_PMTU_STEP_CNT_V4];
extern const uint16_t _ORV_PMTU_STEP_V6[ORV_PMTU_STEP_CNT_V6];

// One entry. Pmtu 0: not in use.
typedef struct _ORV_PMTU_NODE {
    ORV_LIST HashNode;    // in its hash bucket
    ORV_LIST TimeoutNode; // in its family's time-out list
    int32_t TimeoutMS;    // engine time at which it expires
    uint32_t Viid;
    uint16_t Pmtu;
    uint8_t Step; // index of the first step-table entry not above Pmtu
} ORV_PMTU_NODE;

typedef struct _ORV_PMTU_NODE_V4 {
    ORV_PMTU_NODE Cmn;
    uint32_t DstIp4; // host order
} ORV_PMTU_NODE_V4;

typedef struct _ORV_PMTU_NODE_V6 {
    ORV_PMTU_NODE Cmn;
    uint8_t DstIp6[16]; // network order
} ORV_PMTU_NODE_V6;

// The cache, one block: HashMask + 1 IPv4 buckets, then as many IPv6 buckets. The interface-wide
// entry of a family overrides every lookup of that family while it holds a value.
typedef struct _ORV_PMTUD {
    ORV_PMTU_NODE SubnetNodeV4;
    ORV_LIST TimeoutListV4; // oldest update first
    uint32_t TotalCntV4;    // entries in use, the interface-wide one included
    uint32_t StepCntV4[ORV_PMTU_STEP_CNT_V4];
    ORV_PMTU_NODE SubnetNodeV6;
    ORV_LIST TimeoutListV6;
    uint32_t TotalCntV6;
    uint32_t StepCntV6[ORV_PMTU_STEP_CNT_V6];
    uint32_t HashMask;
    ORV_SH_LIST HashBucket[1];
} ORV_PMTUD;

// What ORV_EPmtuProcessIcmpV4 answers for a report it recorded without a usable quoted header.
#define ORV_EPMTU_PROCESSED_NO_HDR (reinterpret_cast<const uint8_t *>(~static_cast<uintptr_t>(0)))

ORV_STATUS ORV_EPmtuCreate(uint32_t HashMask, ORV_ENGINE *Engine);
void ORV_EPmtuDestroy(ORV_ENGINE *Engine);

uint16_t ORV_EPmtuShrinkV4(uint16_t Mtu);
uint16_t ORV_EPmtuShrinkV6(uint16_t Mtu);
uint16_t ORV_EPmtuGrowV4(uint16_t Mtu);
uint16_t ORV_EPmtuGrowV6(uint16_t Mtu);

// The calls below need the engine's cache: callers check Pmtud first.
// 0xffff when nothing is known.
uint16_t ORV_EPmtuLookupV4(ORV_ENGINE *Engine, uint32_t Viid, uint32_t DstIp4);
uint16_t ORV_EPmtuLookupV6(ORV_ENGINE *Engine, uint32_t Viid, const uint8_t *DstIp6);
// A destination of 0 (null) records the interface-wide value. ORV_STATUS_INVALIDARG for an MTU
// below 576 (1280) or of 1500 and more.
ORV_STATUS ORV_EPmtuAddV4(ORV_ENGINE *Engine, uint32_t Viid, uint32_t DstIp4, uint16_t Mtu);
ORV_STATUS ORV_EPmtuAddV6(ORV_ENGINE *Engine, uint32_t Viid, const uint8_t *DstIp6, uint16_t Mtu);
// Examines an ICMP fragmentation-needed message: the quoted IPv4 header, the processed marker
// (recorded without a usable quoted header) or null (not such a message, nothing changed).
const uint8_t *ORV_EPmtuProcessIcmpV4(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet, uint16_t *Mtu);
// Examines an ICMPv6 packet-too-big message: the quoted IPv6 header or null.
const uint8_t *ORV_EPmtuProcessIcmpV6(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet, uint16_t *Mtu);
// Expires the entries whose time has come.
void ORV_EPmtuOnTimer(ORV_ENGINE *Engine);
// True when the cache holds no entry that can expire.
BOOL ORV_EPmtuIsEmpty(ORV_ENGINE *Engine);

#endif
