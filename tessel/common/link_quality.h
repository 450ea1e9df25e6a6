// Loss rate, latency and jitter of links and tunnel connections from probe and keepalive
// counters, smoothed with a weight of 1/8 for the new sample, in fixed point:
// loss rates on a scale where 8000 is 100 %, latency and jitter in 1/8 ms.
#ifndef QN_LINK_QUALITY_H
#define QN_LINK_QUALITY_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_LOSS_RATE_FULL 8000U    // 100 %
#define QN_LOSS_RATE_CAP 2000U     // a single sample counts at most 25 %
#define QN_LOSS_RATE_MIN_SENT 100U // packets sent between two samples

// End minus Start modulo 2^32.
uint32_t QN_Diff32(uint32_t Start, uint32_t End);

// Takes a loss sample when at least 100 packets were sent since the last one; true when it did. A
// count below the last one (its sender started anew) takes no sample and starts from there.
BOOL QN_LossRate(uint32_t SendCnt, uint32_t *LastSendCnt, uint32_t RecvCnt, uint32_t *LastRecvCnt,
                 uint16_t *SmoothedLossRate, uint16_t *CurLossRate);

// The loss of both directions together: one minus the product of the delivery ratios.
uint16_t QN_DualLossRate(uint16_t RxLossRate, uint16_t TxLossRate, uint16_t *DualLossRate);

// Adds a latency sample; true when the new latency is an explosion (a sudden rise).
BOOL QN_LatencyJitter(uint32_t RecvTimeMS, uint32_t SendTimeMS, uint16_t *SmoothedLatency, uint16_t *CurLatency,
                      uint16_t *SmoothedJitter, uint16_t *CurJitter);

#endif
