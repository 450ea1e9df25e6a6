// The engine's rate-limit manager: the datapath's rate limiter decides which limits are over
// budget; the engine slows the TCP senders of those limits down with a zero window and asks
// every 32 ms per throttled id whether the limit lets traffic through again, then wakes every
// waiting flow direction in the order it was queued. Engine thread only.
#ifndef ORVEX_ENGINE_RATE_LIMIT_H
#define ORVEX_ENGINE_RATE_LIMIT_H

#include <stdint.h>

#include "engine/private/orvexEngineFlow.h"

#define ORV_RATE_LIMIT_POLL_MS 32
#define ORV_RATE_LIMIT_NO_TIMEOUT 2147483647

// One entry per rate-limit id that some flow direction was throttled by.
typedef struct _ORV_QN_RATE_LIMIT {
    ORV_LIST HashNode;
    ORV_LIST ListNode; // in ThrottleList while waiting
    ORV_LIST FlowList; // throttled flow directions (ORV_QN_FLOW_RATE.ListNode)
    uint32_t RateLimitId;
    int32_t TimeoutTimeMS;
} ORV_QN_RATE_LIMIT;

void ORV_ERateLimitMgrInit(ORV_ENGINE *Engine);
void ORV_ERateLimitMgrUninit(ORV_ENGINE *Engine);
// The poll step: milliseconds until the next poll is due, 2147483647 with nothing waiting.
int32_t ORV_ERateLimitProcess(ORV_ENGINE *Engine);
void ORV_ERateLimitAddThrottledId(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate, uint32_t RateLimitId);
void ORV_ERateLimitThrottle(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate);
void ORV_ERateLimitUnthrottle(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate, BOOL RemoveTimeout);
void ORV_EFlowSetTcpThrottle(ORV_FLOW_BASE_TCP_EXT *Ext, ORV_FLOW *Flow);
// Queues the W2L (IsThrottleW2L) or L2W direction of a flow whose advertised window was just
// closed, when the rate limiter throttles that direction: the manager reopens it when the limit
// clears.
void ORV_ERateLimitThrottleFlow(ORV_ENGINE *Engine, ORV_FLOW_BASE_TCP_EXT *Ext, BOOL IsThrottleW2L);
// ORV_STATUS_OK (0) when the entry existed, ORV_STATUS_FALSE (1) when made, ORV_STATUS_OUTOFMEMORY.
ORV_STATUS ORV_ERateLimitCreateIdIfNotExist(ORV_ENGINE *Engine, uint32_t RateLimitId);
// Appends a throttled direction to its id's flow list and arms the id's poll when it is not armed;
// nothing when the id has no entry.
void ORV_ERateLimitThrottleSetTimer(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate);
// Disarms the poll of an id whose flow list became empty; nothing when the id has no entry.
void ORV_ERateLimitThrottleRemoveTimer(ORV_ENGINE *Engine, uint32_t RateLimitId);
// The manager's own spellings of the three above.
inline ORV_STATUS __ORV_ERateLimitCreateIdIfNotExist(ORV_ENGINE *Engine, uint32_t RateLimitId)
{
    return ORV_ERateLimitCreateIdIfNotExist(Engine, RateLimitId);
}
inline void __ORV_ERateLimitThrottleSetTimer(ORV_ENGINE *Engine, ORV_QN_FLOW_RATE *Rate)
{
    ORV_ERateLimitThrottleSetTimer(Engine, Rate);
}
inline void __ORV_ERateLimitThrottleRemoveTimer(ORV_ENGINE *Engine, uint32_t RateLimitId)
{
    ORV_ERateLimitThrottleRemoveTimer(Engine, RateLimitId);
}
ORV_QN_RATE_LIMIT *_ORV_ERateLimitFind(ORV_ENGINE *Engine, uint32_t RateLimitId);

#endif
