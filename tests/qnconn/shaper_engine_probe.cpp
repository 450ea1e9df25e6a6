// Reads an engine's scheduler by ids for the shaper tests, and switches an engine's capture for
// the engine instance tests; kept apart because the engine's platform header and the datapath's
// lock and time headers cannot meet in one file.
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/private/orvexEngineScheduler.h"

ORV_SCHEDULER *QN_TestEngineScheduler(uint8_t EngineId, uint8_t ShaperId)
{
    ORV_OPAQUE_ENGINE *oe = orvexEngineHashByID(EngineId);
    return oe && oe->Engine ? ORV_ESchdGetScheduler(oe->Engine, ShaperId) : nullptr;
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
