// The rate limiter's start, its IMC module 10 and its packet checks in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"
#include "qnconn/qn_ratelimit.h"

QN_MODULE_STANDIN_LOWMEM(QN_RateLimitInit, QN_RateLimitExit)

QN_MODULE_STANDIN(QN_RateLimitImcConfInit, QN_RateLimitImcConfExit)

// No limiter exists: every packet passes and no flow is throttled.
void QN_FlowDataThrottleCntToRLStatus(const uint8_t *FlowData, QN_RL_STATUS *Status)
{
    (void)FlowData;
    (void)Status;
}

void QN_RLStatusToFlowData(const QN_RL_STATUS *Status, uint8_t *FlowData)
{
    (void)Status;
    (void)FlowData;
}

uint32_t QN_RLFlowDataGetFirstThrottleRLMid(const uint8_t *FlowData)
{
    (void)FlowData;
    return 0;
}

int QN_RateLimitCheck(QN_OPAQUE_PACKET *Packet, int IsIpv4, const void *Src, const void *Dst, int Direction,
                      QN_RL_STATUS *Status)
{
    (void)Packet;
    (void)IsIpv4;
    (void)Src;
    (void)Dst;
    (void)Direction;
    (void)Status;
    return 1;
}

uint32_t QN_RateLimitFlowThrottle(QN_RL_STATUS *Status)
{
    (void)Status;
    return 0;
}
