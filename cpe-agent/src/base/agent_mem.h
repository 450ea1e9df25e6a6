// The agent's memory module "AGENT": every general allocation of the agent is counted against it
// and guarded by the base allocator. Registered by the agent start-up (and by the command-line
// client around one command), unregistered at teardown.
#ifndef QN_AGENT_MEM_H
#define QN_AGENT_MEM_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tessel/include/qn_types.h"

// Id of the "AGENT" module; -1 while it is not registered.
extern std::atomic<int32_t> g_AgentModID;

// 0, or -22 when the base allocator has no free slot.
int32_t QN_AgentMemModuleRegister(void);
void QN_AgentMemModuleUnregister(void);

// NULL before registration, for size 0 and when memory is short.
void *QN_AgentMemAlloc(const size_t Size);
void *QN_AgentMemZeroAlloc(const size_t Size);
// Size 0 frees the block. A size beyond 32 bits is refused (NULL, the block untouched) rather
// than cut to its low bits, which would hand back a block smaller than asked for.
void *QN_AgentMemRealloc(void *Ptr, const size_t Size);
void QN_AgentMemFree(void *Ptr);

// "[MEMINFO]AGENT:Counter=%d,Size=%d\n" into Usage: 0, or -75 when it had to be cut.
QN_ERR_T QN_AgentMemGetUsage(char *Usage, size_t UsageSize);

// The comm client's memory module "COMMU_CLIENT": its frames and queue nodes are counted apart
// from the agent's, and the message buffers come from it too.
int QN_CommClientMemModuleRegister(void);
void QN_CommClientMemModuleUnregister(void);
void *QN_CommClientMemAlloc(size_t Size);
BOOL QN_CommClientMemIsRegistered(void);
void QN_CommClientMemFree(void *Ptr);
QN_ERR_T QN_CommClientMemGetUsage(char *Usage, size_t UsageSize);

#endif
