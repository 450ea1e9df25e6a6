// Reads an engine's scheduler by ids for the shaper tests; kept apart because the engine's
// platform header and the datapath's lock and time headers cannot meet in one file.
#include "engine/platform/orvio.h"
#include "engine/private/orvexEngineScheduler.h"

ORV_SCHEDULER *QN_TestEngineScheduler(uint8_t EngineId, uint8_t ShaperId)
{
    ORV_OPAQUE_ENGINE *oe = orvexEngineHashByID(EngineId);
    return oe && oe->Engine ? ORV_ESchdGetScheduler(oe->Engine, ShaperId) : nullptr;
}
