// Dispatch module 16: the state and counters of one processor or worker as text. The request
// payload is "id=N" (the key in any case); the reply is the text or a 4-byte code.
#ifndef QN_PROCESSOR_CONFIG_H
#define QN_PROCESSOR_CONFIG_H

#include <stdint.h>

#include "tessel/common/dispatch_frame.h"

typedef enum _QN_DISPATCH_TYPE_PROCESSOR {
    QN_DISPATCH_TYPE_PROCESSOR_UNSPEC = 0,
    QN_DISPATCH_TYPE_PROCESSOR_GET_CPU_STATS = 1,
    QN_DISPATCH_TYPE_PROCESSOR_GET_DP_WORKER_STATS = 2,
    QN_DISPATCH_TYPE_PROCESSOR_GET_ENGINE_WORKER_STATS = 3,
    QN_DISPATCH_TYPE_PROCESSOR_GET_TXQ_WORKER_STATS = 4,
    QN_DISPATCH_TYPE_PROCESSOR_MAX = 5,
} QN_DISPATCH_TYPE_PROCESSOR;

// Text builders: 0, or -11204 without a buffer, without counters or when the text was cut.
int QN_ProcessorStatsStr(uint32_t Index, char *Buf, uint32_t Size, uint32_t *Length);
int QN_WorkerDpWorkerStatsStr(uint32_t Index, char *Buf, uint32_t Size, uint32_t *Length);
int QN_WorkerEngineStatsStr(uint32_t Index, char *Buf, uint32_t Size, uint32_t *Length);
int QN_WorkerTxqWorkerStatsStr(uint32_t Index, char *Buf, uint32_t Size, uint32_t *Length);

// The module's handler (registered by QN_ProcessorConfigInit, qn_processor.h).
QN_DISPATCH_DESC *QN_ProcessorDispatchHandler(QN_DISPATCH_DESC *Desc);

#endif
