// What the datapath sees of the engine: the function table it fills at start, the base engine's
// life, one engine's event step and configuration-event pass, and the transmit checksum hook.
// Only opaque handles cross here, so the datapath's own primitives never meet the engine's.
#ifndef ORVAPI_H
#define ORVAPI_H

#include <stdint.h>

#include "engine/platform/orvbase.h"
#include "tessel/common/opaque_packet.h"

struct _ORV_ENGINE;
struct _ORV_OPAQUE_ENGINE;
struct _ORV_IO_EVENT;
struct _ORV_ENGINE_STATISTICS;

// Where a connection's attributes the engine asks for land.
typedef struct _QN_CONN_ATTR {
    uint16_t UnderlayPmtu;
} QN_CONN_ATTR;

// What the engine needs of the datapath. The datapath fills it once before the first engine is
// created; a test fills it with fakes. A null entry answers as the datapath would with nothing
// configured (no throttle, no MTU known, no connection); a null clock reads the real one.
typedef struct _QN_ENGINE_PLATFORM_OPS {
    int (*BaseSendPacket)(uint8_t EngineId, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
    uint32_t (*FlowThrottle)(uint32_t FlowId, uint32_t HashIdx);
    uint32_t (*RateLimitIsThrottle)(uint32_t RateLimitId);
    uint16_t (*WanLanGetSmallestMtu)(uint32_t VpnId, uint8_t IfId);
    int (*ConnGetAttr)(uint32_t LocalId, QN_CONN_ATTR *Attr);
    uint64_t (*GetMilliSecondTicks)(void);
    uint64_t (*GetMicroSecondTicks)(void);
    // Told of every asynchronous configuration event once it ran (before it is freed).
    void (*AsynEventResultCallback)(struct _ORV_IO_EVENT *Event);
    // Fills the transit of a packet the engine built for tunnel interface TunnelIfIndex; 0.
    int (*LttIfDeriveFlowCtx)(QN_OPAQUE_PACKET *Packet, uint32_t TunnelIfIndex, ORV_TRANSIT *Transit);
    // The capture root the engines' pcap directories live under; 0, negative when none is set.
    int (*PcapDirRootGet)(char *Buf, uint32_t Size);
    // The platform's encryption of tunnel records. Every hand-off is answered by exactly one call
    // of the callback registered for its direction (packet null when the work failed), inside the
    // hand-off or later on the engine's thread. Null entries: no encryption (the engine answers
    // each hand-off itself with a failure).
    void (*AsyncCryptInit)(struct _ORV_OPAQUE_ENGINE *Engine, void (*EncapCb)(QN_OPAQUE_PACKET *, void *),
                           void (*DecapCb)(QN_OPAQUE_PACKET *, void *));
    void (*AsyncCryptUninit)(struct _ORV_OPAQUE_ENGINE *Engine);
    void (*AsyncCryptEncap)(struct _ORV_OPAQUE_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, void *Ctx);
    void (*AsyncCryptDecap)(struct _ORV_OPAQUE_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, void *Ctx);
    // The tunnel configuration of the connection that owns a flow key (seen from the local end):
    // 0 with Cfg filled, negative when no connection owns it.
    int (*LttQueryCfg)(struct _ORV_OPAQUE_ENGINE *Engine, const struct _ORV_FLOW_KEY_I *Key, struct _ORV_LTT_CFG *Cfg);
    // Told that a configuration event was posted to engine EngineId, so that its thread runs to
    // take it now instead of on its next tick; may be null.
    void (*EventPosted)(uint8_t EngineId);
} QN_ENGINE_PLATFORM_OPS;

// The table in force (entries may be null).
const QN_ENGINE_PLATFORM_OPS *QN_EnginePlatformOps(void);

void QN_EnginePlatformSetOps(const QN_ENGINE_PLATFORM_OPS *Ops);

int QN_BaseEngineInit(void);
// The core engine, with its opaque engine in *OpaqueEngine; null when it could not be created or
// registered (an engine that could not be registered is destroyed again). CpuId is not used.
struct _ORV_ENGINE *QN_BaseEngineCreate(uint32_t EngineId, uint32_t CpuId, uint32_t LttMaxNum,
                                        struct _ORV_OPAQUE_ENGINE **OpaqueEngine);
void QN_BaseEngineDestroy(uint32_t EngineId);
// For an engine whose thread runs no more events: answers every poster still waiting for one with
// -ESHUTDOWN and refuses later posts, so that posters holding the engine let it go.
void QN_BaseEngineCloseEvents(struct _ORV_OPAQUE_ENGINE *OpaqueEngine);
void QN_BaseEngineRelease(void);
// Called by the processor exit before the threads stop; nothing to do.
void QN_BaseEnginePreRelease(void);
uint32_t QN_BaseEngineGetPmtuTimeout(void);
// A copy of the statistics of engine EngineId, read without stopping it; -2 for a null output,
// no engine registered, an id of 48 or more or an empty slot.
int QN_BaseEngineStatGet(uint32_t EngineId, struct _ORV_ENGINE_STATISTICS *Out);
// Completes the checksums the engine asked for; HasHwCsum is ignored.
void QN_BaseFastTxChecksum(QN_OPAQUE_PACKET *Packet, BOOL HasHwCsum);
// One packet (with its transit) or none through the engine, then its due timers; the
// milliseconds until it wants to run again, at least 1.
int32_t ORV_EngineProcessEvents(struct _ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
// Runs the pending configuration events on the engine thread; TRUE when one created or destroyed
// a tunnel.
BOOL ORV_BaseIoEventHandler(struct _ORV_OPAQUE_ENGINE *OpaqueEngine);
int QN_BaseEngineConfigGet(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, char *Buff, uint32_t Len, uint32_t Command);
int QN_BaseEngineConfigSet(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, char *Buff, uint32_t Len, uint32_t Command);

// Kinds of records the engine's own capture takes.
typedef enum _ORV_PCAP_TYPE {
    ORV_PCAP_NORMAL = 0,
    ORV_PCAP_BYPASS = 1,
    ORV_PCAP_MARKER = 2,
} ORV_PCAP_TYPE;
// Records a packet entering or leaving the engine in the engine's LAN or WAN capture file; returns
// at once while capture is off. IsConn: the packet belongs to a tunnel connection.
void ORV_BaseIoPcapLogPacket(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_OPAQUE_PACKET *Packet, BOOL IsConn,
                             BOOL LanPkt, ORV_PCAP_TYPE Type);

// Destroys shaper ShaperId inside the engine (its flows move on); the engine thread only.
ORV_STATUS ORV_ShaperDestroy(struct _ORV_ENGINE *Engine, uint8_t ShaperId);
// The TCP statistics of engine tunnel TunnelId (ORV_TCP_FLOW_STATS, and
// ORV_TCP_FLOW_STATS_INTERNAL when given), read on the engine thread: 0; -14 for a null engine or
// Stats; the engine's failure status with its sign inverted (positive); or the posting's refusal.
// Never on the engine thread.
int QN_BaseEngineLttGetTunnelStats(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t TunnelId, void *Stats,
                                   void *StatsInternal);
// The TCP statistics of the tunnel carrying the flow Key (an ORV_FLOW_KEY), read on the engine
// thread as those by id: 0; negative when there is none, for a null engine, Key or Stats, or when
// the posting is refused. Never on the engine thread.
int QN_BaseEngineLttGetTunnelStatsByFlow(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const void *Key, void *Stats,
                                         void *StatsInternal);

#endif
