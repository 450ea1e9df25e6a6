// Stand-in for what the agent core offers the platform layer: the agent memory module and the
// store's conversion hooks. Replaced when the agent core lands.
#ifndef QN_CORE_LINK_SERVICES_H
#define QN_CORE_LINK_SERVICES_H

#include <stddef.h>

#include "tessel/include/qn_types.h"

// Registers the agent memory module "AGENT": 0, or -22 when the registration fails.
int QN_AgentMemModuleRegister(void);
// A zeroed block of the agent memory module (registered on first use), or nullptr.
void *QN_AgentMemZeroAlloc(size_t Size);
void QN_AgentMemFree(void *Block);

// Installs the persistent store's data-conversion operations.
void QN_AgentSetDbTransOps(void);
BOOL QN_AgentDbTransOpsInstalled(void);

#endif
