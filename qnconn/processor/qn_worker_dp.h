// Datapath workers: the hand-over point between packet input and the per-packet pipeline. The
// poll thread stores a packet's input record in its descriptor and puts it on the queue of the
// worker its receive hash chooses (QN_DpWorkerEnqueuePkt); the processor of that worker's CPU
// later drains the queue into QN_DpProcess (QN_DpWorker). Producers serialise on the queue's
// spin lock; the one consumer takes packets without it.
#ifndef QN_WORKER_DP_H
#define QN_WORKER_DP_H

#include <stdint.h>

#include "qnconn/base/qn_worker_input.h"
#include "tessel/common/opaque_packet.h"

typedef struct _QN_DP_WORKER_STATS {
    uint64_t DpWorkerEnqueuePkt;
    uint64_t DpWorkerProcessPkt;
    uint64_t DpWorkerCrossCorePkt;
    uint32_t DpWorkerEnQueueFullDiscard;
    uint32_t DpWorkerFnCallCnt;
} QN_DP_WORKER_STATS;

// The CPU-list text of the datapath workers (none: every CPU in use) and the mask built from it.
extern const char *g_DpOnCpuList;
extern uint64_t g_CpuDpMask[2];

// 0; -ENOMEM; -EINVAL for a bad CPU list or one that selects no CPU in use.
int QN_DpWorkerModInit(void);
void QN_DpWorkerModExit(void);
// Always 0: the packet is queued or destroyed. Worker QN_DP_WORKER_BY_HASH chooses by hash.
int QN_DpWorkerEnqueuePkt(QN_OPAQUE_PACKET *Packet, const QN_DP_WORKER_INPUT *Input, uint8_t MatchType, uint8_t Worker);
// Packets handed to the pipeline, at most Budget. The worker's processor thread only.
int QN_DpWorker(uint8_t Worker, uint16_t Budget);
uint8_t QN_DpWorkerNum(void);
uint8_t QN_DpWorkerGetCpuId(uint8_t Worker);
uint32_t QN_DpWorkerPktsInQueue(uint8_t Worker);
// 1 with the five counters copied; 0 for a missing output or an unknown worker.
int QN_DpWorkerStats(uint8_t Worker, QN_DP_WORKER_STATS *Stats);

// The pipeline entry the workers hand each packet to (it owns the packet from the call on), set
// at start by the pipeline's layer.
typedef void (*QN_DP_PROCESS_FUNC)(QN_OPAQUE_PACKET *Packet);
void QN_DpWorkerProcessFuncSet(QN_DP_PROCESS_FUNC Func);

#endif
