// The engine instances beside their packet path (qnconn/qos/qn_engine.h): references to an
// engine, engine choice by flow, configuration text and the tunnel-side services the engine and
// the connection layer ask for. One engine per CPU of the engine mask, in a table read under RCU.
#ifndef QN_ENGINE_INSTANCES_H
#define QN_ENGINE_INSTANCES_H

#include <stdint.h>

#include "engine/platform/orvapi.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/common/five_tuple.h"

#define QN_ERR_NOENGINE 14000
#define QN_ERR_ENGINE_CONF_FAILED 14002
#define QN_ENGINE_QUEUE_SIZE 14336u
#define QN_ENGINE_QUEUE_RESERVE 8u

typedef QN_5TUPLE QN_ENGINE_FLOW_TUPLE;

typedef struct _QN_ENGINE_CTX QN_ENGINE_CTX;

// The engine with a reference taken, or null; every non-null answer is matched by QN_EnginePut.
QN_ENGINE_CTX *QN_EngineGet(uint8_t EngineId);
void QN_EnginePut(QN_ENGINE_CTX *Engine);
int QN_EngineMemModId(void);
struct _ORV_OPAQUE_ENGINE *QN_EngineOpaque(QN_ENGINE_CTX *Engine);

uint8_t QN_EngineIdGetBy5TupleHash(int IsIpv6, const void *SrcAddr, const void *DstAddr, uint16_t SrcPort,
                                   uint16_t DstPort);
// 31 bits; addresses in network order, ports as given (network order).
uint32_t QN_DoCalcToeplitzHash(int IsIpv6, const void *SrcAddr, const void *DstAddr, uint16_t SrcPortN,
                               uint16_t DstPortN);

// 0, -QN_ERR_NOENGINE, or -QN_ERR_ENGINE_CONF_FAILED when the engine refused.
int QN_EngineConfigGet(uint8_t EngineId, char *Buff, int Len, int Type);
int QN_EngineConfigSet(uint8_t EngineId, char *Buff, int Len, int Type);

// The transit of a packet the engine built for tunnel interface TunnelIfIndex; 0.
int QN_BaseLttIfDeriveFlowCtx(QN_OPAQUE_PACKET *Packet, uint32_t TunnelIfIndex, ORV_TRANSIT *Out);
// The engine's TCP statistics of engine tunnel TunnelId on engine EngineId: 0, -QN_ERR_NOENGINE,
// or -QN_ERR_ENGINE_CONF_FAILED when the engine holds no such tunnel.
int QN_EngineLttGetStatsByTidHook(uint8_t EngineId, uint32_t TunnelId, void *Stats, void *StatsInternal);
// The TCP statistics of the tunnel carrying a flow: 0, -QN_ERR_NOENGINE, or
// -QN_ERR_ENGINE_CONF_FAILED (IpType neither IPv4 nor IPv6, or no tunnel statistics).
// Both are read on the engine's thread and wait for it: never called there.
int QN_EngineLttGetStatsByFlowHook(const QN_ENGINE_FLOW_TUPLE *Tuple, uint8_t EngineId, void *Stats,
                                   void *StatsInternal);
// Destroys a shaper inside engine EngineId, when the engine exists.
void QN_BaseEngineDestroyShaperSync(uint8_t EngineId, uint8_t ShaperId);
// The PPPoE length field of the layer-2 header an LTT v2 record carries at the end of an outer
// IPv4 TCP segment; changes nothing unless every length agrees.
void _ORV_BaseLttUpdatePPPoeEPayloadLen(QN_OPAQUE_PACKET *Packet, uint8_t *OuterIp);
// Trace dump of a packet marked for tracing (QN_PKT_FLAG_TRACE).
void QN_BaseDebugOpkt(const QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit, const char *Where);

#endif
