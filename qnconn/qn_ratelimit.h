// The rate limiter as the pipeline and the flow hooks use it: a flow's rate-limit status (nine
// entries: the rule's, the tunnel connection's six and the two per-address limits kept in the
// flow's data), the check of one packet and the throttle verdict. Until the rate limiter is
// built, ratelimit_standin.cpp passes every packet.
#ifndef QN_RATELIMIT_H
#define QN_RATELIMIT_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"

#define QN_RL_STATUS_NUM 9
#define QN_FLOW_RL_DATA_LEN 72

typedef struct _QN_RL_STATUS_ENTRY {
    uint32_t CustomerId;
    uint32_t RateLimitId;
    uint32_t Counter;
    uint8_t Val0;
    uint8_t Val1;
} QN_RL_STATUS_ENTRY;

typedef struct _QN_RL_STATUS {
    QN_RL_STATUS_ENTRY Entry[QN_RL_STATUS_NUM];
} QN_RL_STATUS;

void QN_FlowDataThrottleCntToRLStatus(const uint8_t *FlowData, QN_RL_STATUS *Status);
void QN_RLStatusToFlowData(const QN_RL_STATUS *Status, uint8_t *FlowData);
uint32_t QN_RLFlowDataGetFirstThrottleRLMid(const uint8_t *FlowData);
// 1 pass, 0 drop.
int QN_RateLimitCheck(QN_OPAQUE_PACKET *Packet, int IsIpv4, const void *Src, const void *Dst, int Direction,
                      QN_RL_STATUS *Status);
// The id of the first exhausted limiter, else 0.
uint32_t QN_RateLimitFlowThrottle(QN_RL_STATUS *Status);

#endif
