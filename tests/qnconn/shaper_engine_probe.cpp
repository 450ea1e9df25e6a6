// Reads an engine's scheduler by ids for the shaper tests, and switches an engine's capture and
// reaches its counters for the engine instance tests; kept apart because the engine's platform
// header and the datapath's lock and time headers cannot meet in one file.
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/private/orvexEngineScheduler.h"

ORV_SCHEDULER *QN_TestEngineScheduler(uint8_t EngineId, uint8_t ShaperId)
{
    ORV_OPAQUE_ENGINE *oe = orvexEngineHashByID(EngineId);
    return oe && oe->Engine ? ORV_ESchdGetScheduler(oe->Engine, ShaperId) : nullptr;
}

// Refills a shaper's buckets and reports them as the engine's thread would (the caller holds that
// thread back): the distributed stamp and bucket states the engine was given are read on the way.
void QN_TestEngineShaperBucketState(uint8_t EngineId, uint8_t ShaperId, ORV_BUCKET_STATE *In, ORV_BUCKET_STATE *Out)
{
    ORV_OPAQUE_ENGINE *oe = orvexEngineHashByID(EngineId);
    if (oe && oe->Engine)
        ORV_ShaperBucketState(oe->Engine, ShaperId, In, Out);
}

// Applies the capture switch as the engine thread would (the caller is that thread); the setting's
// answer, -2 for an unknown engine.
int QN_TestEngineCaptureSet(uint8_t EngineId, uint32_t On)
{
    ORV_OPAQUE_ENGINE *oe = orvexEngineHashByID(EngineId);
    if (!oe)
        return -2;
    QN_CONF_ENGINE_SINGLE c = {};
    c.Type = 10;
    c.Value = On;
    return QN_DpConfEngineFunc(oe, &c);
}

void QN_TestEngineCaptureFlush(void)
{
    QN_BaseIoFlush();
}

// The engine's own counters, written by the engine instance tests while no engine thread runs;
// none for an unknown engine.
ORV_ENGINE_STATISTICS *QN_TestEngineStatistics(uint8_t EngineId)
{
    ORV_OPAQUE_ENGINE *oe = orvexEngineHashByID(EngineId);
    return oe && oe->Engine ? ORV_EngineStatistics(oe->Engine) : nullptr;
}
