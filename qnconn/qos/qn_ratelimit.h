// The rate limiter as the pipeline and the flow hooks use it: a flow's rate-limit status (nine
// entries: the rule's, the tunnel connection's six and the two per-address limits kept in the
// flow's data), the check of one packet and the throttle verdict. Until the rate limiter is
// built, ratelimit_standin.cpp passes every packet. The flow table reaches these through its
// hooks (qnconn/flow/qn_flow_hooks.h, which also holds the status records).
#ifndef QN_RATELIMIT_H
#define QN_RATELIMIT_H

#include <stdint.h>

#include "qnconn/flow/qn_flow_hooks.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"

void QN_FlowDataThrottleCntToRLStatus(const uint8_t *FlowData, QN_RL_STATUS *Status);
void QN_RLStatusToFlowData(const QN_RL_STATUS *Status, uint8_t *FlowData);
uint32_t QN_RLFlowDataGetFirstThrottleRLMid(const uint8_t *FlowData);
// 1 pass, 0 drop.
int QN_RateLimitCheck(QN_OPAQUE_PACKET *Packet, int IsIpv4, const void *Src, const void *Dst, int Direction,
                      QN_RL_STATUS *Status);
// The id of the first exhausted limiter, else 0.
uint32_t QN_RateLimitFlowThrottle(QN_RL_STATUS *Status);

// The memory index of a customer's rate limit: 0 with *Index, or -15000 for an unknown one.
int QN_RateLimitMemIndexGet(uint32_t CustomerId, uint32_t RateLimitId, uint32_t *Index);

// Module starts and stops (the datapath's module start-up runs them).
int QN_RateLimitInit(uint32_t LowMem);
void QN_RateLimitExit(void);
int QN_RateLimitImcConfInit(void);
void QN_RateLimitImcConfExit(void);
// The IMC module 10 handler that QN_RateLimitImcConfInit registers.
QN_ERR_T _QNCon_RLImcConf(QN_FLEXIBLE_MSG *Msg);

// The rate limiter's statistics report, run on each report tick.
void QN_RateLimitReport(void);
#endif
