// Engine settings posted from other threads: each poster queues one configuration event on the
// engine and waits until the engine's thread has run it. The shaper settings (bandwidth, bursts,
// per-priority limits and guarantees, shaper creation and destruction) come through here.
#ifndef QUILTNET_DP_CONF_ENGINE_H
#define QUILTNET_DP_CONF_ENGINE_H

#include <stdint.h>

#include "engine/platform/orvapi.h"
#include "engine/private/orvexEngineScheduler.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// Setting codes the shaper table sends.
#define QN_ENGINE_DATA_wanBw 0
#define QN_ENGINE_DATA_wanKbps 1
#define QN_ENGINE_DATA_wanBurstBytes 2
#define QN_ENGINE_DATA_wanInKbps 12
#define QN_ENGINE_DATA_wanInBurstBytes 13
#define QN_ENGINE_DATA_SchdMaxDelayMS 22
#define QN_ENGINE_CMD_burstMS 57
#define QN_ENGINE_CMD_maxWanBurstBytes 58
#define QN_ENGINE_CMD_maxWanInBurstBytes 59

// A shaper to create or destroy in one engine. The pointed-to values stay the caller's and are
// shared with the shaper while it lives.
typedef struct _QN_CONF_ENGINE_SHAPER {
    uint8_t ShaperId;
    uint32_t *AgentTokenTS;
    ORV_BUCKET_STATE *InExtraBucketState;
    ORV_BUCKET_STATE *OutExtraBucketState;
} QN_CONF_ENGINE_SHAPER;

// Posters: 0 or a negative code; -2 for an engine id that is not registered, -ESHUTDOWN when the
// engine stopped before it ran the setting. They wait for the engine thread and must not be
// called on it.
int QN_BaseDpConfEngineSet(uint8_t EngineId, const QN_CONF_ENGINE_SINGLE *Conf);
// -14 when the record is null.
int QN_BaseDpConfEnginePcapIpFilterSet(uint8_t EngineId, const QN_CONF_ENGINE_PCAP_IP_FILTER *Conf);
int QN_BaseDpConfEngineMultiSet(uint8_t EngineId, const QN_CONF_ENGINE_MULTI_VALUE *Conf);
// With NeedCopyShaper the engine's resulting shaper is copied into *Shaper on success.
int QN_BaseDpConfEngineBandLimitSet(uint8_t EngineId, const QN_CONF_ENGINE_BANDLIMIT *Conf, BOOL NeedCopyShaper,
                                    ORV_SHAPER *Shaper);
int QN_BaseDpConfEngineBandwidthGuaranteesSet(uint8_t EngineId, const QN_CONF_ENGINE_BANDLIMIT *Conf);
int QN_BaseEngineCreateShaper(uint8_t EngineId, uint8_t ShaperId, uint32_t *AgentTokenTS,
                              ORV_BUCKET_STATE *InExtraBucketState, ORV_BUCKET_STATE *OutExtraBucketState);
void QN_BaseEngineDestroyShaper(uint8_t EngineId, uint8_t ShaperId);

// Accelerated TCP flows of one engine, by enumerator: null, or the number of flows written (at
// most Count, each with its internal TCP statistics when Internal is given); 0 on any failure.
struct _ORV_FLOW_ENUM *QN_BaseEngineCreateFlowEnum(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t FlowType);
void QN_BaseEngineDestroyFlowEnum(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, struct _ORV_FLOW_ENUM *Enum);
uint32_t QN_BaseEngineEnumTcpAccFlows(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, struct _ORV_FLOW_ENUM *Enum,
                                      struct _ORV_FLOW_STATS_TCP_ACC *Stats, void *Internal, uint32_t Count);

// Accessors: the core engine (null for a null opaque engine), the engine id (255 for null), and
// the next event time set EventTimeout ms from now.
struct _ORV_ENGINE *QN_BaseOrvEngineGet(struct _ORV_OPAQUE_ENGINE *OpaqueEngine);
uint8_t QN_BaseEngineIdGet(struct _ORV_OPAQUE_ENGINE *OpaqueEngine);
void QN_BaseOpaqueEngineEventTimeSet(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t EventTimeout);

// Handlers, run on the engine thread (also called directly by the configuration text).
int QN_DpConfEngineCreateShaper(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_SHAPER *Conf);
void QN_DpConfEngineDestroyShaper(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_SHAPER *Conf);
int QN_DpConfEngineFunc(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_SINGLE *Conf);
int QN_DpConfEnginePcapIpFilterFunc(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_PCAP_IP_FILTER *Conf);
int QN_DpConfEngineMultiFunc(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_MULTI_VALUE *Conf);
int QN_DpConfEngineBandLimitFunc(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_BANDLIMIT *Conf);
int QN_DpConfEngineBandwidthGuaranteesFunc(struct _ORV_OPAQUE_ENGINE *OpaqueEngine,
                                           const QN_CONF_ENGINE_BANDLIMIT *Conf);

// Registers the ENGINE_SET handler with the event queue (engine start).
void QN_DpConfEngineInit(void);

#endif
