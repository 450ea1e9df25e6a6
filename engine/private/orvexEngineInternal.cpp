#include "engine/private/orvexEngineInternal.h"

// The tunables with their built-in defaults; they outlive every engine.
ORV_ENGINE_CONFIG ORV_ECfg;
