// The base engine: the parameters every engine instance is built with, the banner at start, and
// the opaque engine that wraps one core engine (parameters, tunable overrides, clocks, capture
// settings, its registration and tunnel-event hook). Creation and destruction run on the thread
// that starts and stops the datapath, never beside the engine threads.
#ifndef QUILTNET_BASE_ENGINE_H
#define QUILTNET_BASE_ENGINE_H

#include <stdint.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineInternal.h"

typedef struct _QN_ENGINE_PARAMS {
    uint32_t EngineId;
    uint32_t PacketPoolSizeKP; // packets, in units of 1024
    uint32_t PmtuTimeoutMS;    // 0xFFFFFFFF leaves the tunable as it is
    uint32_t ShortRttMS;
    uint32_t MaxNumOfLTTv2Tunnels;
    uint32_t LttPacketPoolSizeKP;
} QN_ENGINE_PARAMS;

ORV_OPAQUE_ENGINE *QN_OpaqueEngineCreate(uint32_t EngineId, QN_ENGINE_PARAMS *Params);
void QN_OpaqueEngineDestroy(ORV_OPAQUE_ENGINE *OpaqueEngine);
void QN_BaseEngineSetPmtuTimeout(uint32_t TimeoutMS);
void QN_BaseEngineSetPacketPoolSize(uint32_t SizeKP);
uint32_t QN_EngineGetNextTimeStamp(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t TimeoutMs);
uint32_t QN_NextTimeoutMS(ORV_OPAQUE_ENGINE *OpaqueEngine);
// The parameters the next creation uses (a copy), and the core parameters they give.
QN_ENGINE_PARAMS QN_BaseEngineParams(void);
void QN_BaseEngineFillCoreParams(const QN_ENGINE_PARAMS *Params, ORV_ENGINE_PARAMS *Out);
// The tunnel-event hook of an engine: 0, negative on failure.
int orvexLttIfInit(ORV_OPAQUE_ENGINE *OpaqueEngine);
void orvexLttIfRelease(ORV_OPAQUE_ENGINE *OpaqueEngine);

// The revision the engine reports, or null.
extern const char *ORV_ORVEXREV;

#endif
