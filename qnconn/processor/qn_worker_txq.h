// Transmit-queue workers: when a transmit-queue CPU list is given at start, packets the engine
// sends are queued here and transmitted later by another CPU's processor; without one (this
// system) QN_BaseSendPacket transmits at once on the engine's own thread.
#ifndef QN_WORKER_TXQ_H
#define QN_WORKER_TXQ_H

#include <stdint.h>

#include "qnconn/processor/qn_processor.h"
#include "tessel/common/opaque_packet.h"

typedef struct _QN_TXQ_WORKER_STATS {
    uint64_t TxqWorkerEnqueuePkt;
    uint64_t TxqWorkerProcessPkt;
    uint64_t TxqWorkerCrossCorePkt;
    uint32_t TxqWorkerEnQueueFullDiscard;
} QN_TXQ_WORKER_STATS;

// Worker data of a queued packet: engine id in byte 0, the transit record from byte 4.
#define QN_TXQ_WORKER_ENGINE_OFFSET 0
#define QN_TXQ_WORKER_TRANSIT_OFFSET 4

extern const char *g_TxqOnCpuList;
extern uint64_t g_CpuTxqMask[2];

// 0 at once without a list text (workers disabled); else as QN_DpWorkerModInit.
int QN_TxqWorkerModInit(void);
void QN_TxqWorkerModExit(void);
// Without workers the result of QN_TxqSendPacket; else 0 (queued or destroyed).
int QN_BaseSendPacket(uint8_t EngineId, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
int QN_TxqWorker(uint8_t Worker, uint16_t Budget);
uint8_t QN_TxqWorkerNum(void);
uint32_t QN_TxqWorkerIsEnable(void);
uint8_t QN_TxqWorkerGetCpuId(uint8_t Worker);
uint32_t QN_TxqWorkerPktsInQueue(uint8_t Worker);
int QN_TxqWorkerStats(uint8_t Worker, QN_TXQ_WORKER_STATS *Stats);

#endif
