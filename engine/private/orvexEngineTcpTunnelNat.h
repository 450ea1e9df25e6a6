// The lookup structures that tie version 1 tunnels to UDP traffic: the NAT map, which gives each
// (tunnel, peer UDP port) of two hosts a local UDP port and ages entries out on a 300-bin
// calendar, and the address-pair map that finds an IPv6 tunnel by its two addresses. Engine
// thread only; entries come from the platform's memory.
#ifndef ORVEX_ENGINE_TCP_TUNNEL_NAT_H
#define ORVEX_ENGINE_TCP_TUNNEL_NAT_H

#include <stdint.h>

#include "engine/private/orvexEngineInternal.h"

#define ORV_LTT_NAT_CALENDAR_BINS 300u
#define ORV_LTT_MAP_BUCKETS 4096u
#define ORV_LTT_MAP_MASK 0xFFFu

// The part of a NAT key that names a tunnel and a peer UDP port (host order).
typedef struct _ORV_LTT_NATD {
    uint16_t ThisTPort;
    uint16_t PeerTPort;
    uint16_t PeerUPort;
} ORV_LTT_NATD;

typedef struct _ORV_LTT_NAT {
    ORV_LIST CalNode;
    ORV_LIST FMapNode;
    ORV_LIST RMapNode;
    uint32_t Viid;
    uint32_t ThisIp; // host order; 0 when peers share one port space
    uint32_t PeerIp;
    ORV_LTT_NATD NatD;
    uint16_t MappedUPort;
    uint16_t CalBin;
} ORV_LTT_NAT;

typedef struct _ORV_LTT_NAT_MAP {
    uint32_t NatCnt;
    uint16_t CurCalendarBin;
    ORV_LIST Calendar[ORV_LTT_NAT_CALENDAR_BINS];
    ORV_SH_LIST FMap[ORV_LTT_MAP_BUCKETS];
    ORV_SH_LIST RMap[ORV_LTT_MAP_BUCKETS];
} ORV_LTT_NAT_MAP;

// Null without memory.
ORV_LTT_NAT_MAP *ORV_ELttNatMapCreate(void);
// Frees every entry and the map.
void ORV_ELttNatMapDestroy(ORV_LTT_NAT_MAP *Map);

// The local UDP port for NatD between the two hosts (an existing entry is refreshed, else one is
// made); 0 when no port or no memory is to be had.
uint16_t __ORV_ELttNatForward(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                              const ORV_LTT_NATD *NatD);
// The tunnel and peer port behind a mapped port (refreshed), all 0 when unknown.
ORV_LTT_NATD __ORV_ELttNatReverse(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                                  uint16_t MappedUPort);
// The same with ThisIp ignored when the engine hashes by peer only; every caller uses these.
uint16_t ORV_ELttNatForward(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                            const ORV_LTT_NATD *NatD);
ORV_LTT_NATD ORV_ELttNatReverse(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                                uint16_t MappedUPort);
// One 200 ms flow tick: the calendar moves on a bin and frees the entries found there.
void ORV_ELttOnTimer(ORV_LTT_NAT_MAP *Map);
// From PeerUPort upward, then (above 1024) downward to 1024: the first port not mapped yet.
uint16_t _ORV_ELttNatSelectMappedUPort(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                                       uint16_t PeerUPort);

// The address-pair map. A version 1 tunnel embeds the node, filled from its flow key.
typedef struct _ORV_LTT_IP6_NODE {
    ORV_LIST Map6Node;
    uint32_t Viid;
    uint8_t SrcIp[16]; // local
    uint8_t DstIp[16]; // peer
} ORV_LTT_IP6_NODE;

typedef struct _ORV_LTT_IP6 {
    uint32_t Map6Cnt;
    ORV_SH_LIST Map6[ORV_LTT_MAP_BUCKETS];
} ORV_LTT_IP6;

void ORV_ELttIp6Init(ORV_LTT_IP6 *Map);
uint32_t _ORV_ELttIp6Bucket(uint32_t Viid, const uint8_t *SrcIp, const uint8_t *DstIp);
void ORV_ELttIp6Insert(ORV_LTT_IP6 *Map, ORV_LTT_IP6_NODE *Node);
void ORV_ELttIp6Remove(ORV_LTT_IP6 *Map, ORV_LTT_IP6_NODE *Node);
ORV_LTT_IP6_NODE *_ORV_ELttIp6Find(ORV_LTT_IP6 *Map, uint32_t Viid, const uint8_t *SrcIp, const uint8_t *DstIp);

// Writes Protocol into the last next-header field of an IPv6 header chain of Avail bytes;
// FALSE (nothing written) when the chain runs past them.
BOOL ORV_Ip6SetProtocol(uint8_t *Ip6Header, uint32_t Avail, uint8_t Protocol);

#endif
