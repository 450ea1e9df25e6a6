// The engine's configuration texts: numbered read commands answer a state as text, numbered
// write commands take a value or a "name value" line and apply it as an engine setting. Both run
// on the engine's thread (the handlers of the PROC_GET and PROC_SET events).
#ifndef QUILTNET_BASE_CFG_H
#define QUILTNET_BASE_CFG_H

#include <stdint.h>

#include "engine/platform/orvapi.h"

// Characters written into Page (at most Size - 1 and a terminator), or -14 for an unknown command.
int ORV_BaseCfgRead(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t Command, uint32_t SubCommand, char *Page,
                    uint32_t Size);
// Length on success; -14 for an unknown command, -22 for text that does not parse, or the
// setting's own refusal.
int ORV_BaseCfgWrite(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t Command, const char *Text, uint32_t Length);
// Registers the two handlers with the event queue (engine start).
void ORV_BaseCfgTextInit(void);

#endif
