#include "qnconn/processor/qn_worker_txq.h"

#include <errno.h>
#include <string.h>

#include "qnconn/processor/qn_processor.h"
#include "qnconn/processor/qn_worker_queue.h"
#include "tessel/common/qn_log.h"

const char *g_TxqOnCpuList = nullptr;
uint64_t g_CpuTxqMask[2];

namespace {

std::atomic<uint32_t> s_TxqEnable{0}; // gs_TxqEnable
QN_WORKER_SET s_TxqWorkers;           // gs_TxqWorkerNum is its count

} // namespace

int QN_TxqWorkerModInit(void)
{
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_DEBUG, "Parse g_TxqOnCpuList=%s\n",
           g_TxqOnCpuList != nullptr ? g_TxqOnCpuList : "NULL");
    if (g_TxqOnCpuList == nullptr) {
        s_TxqEnable.store(0, std::memory_order_release);
        return 0;
    }
    int ret = QN_CpuListStr2BitmapMask(g_TxqOnCpuList, static_cast<uint32_t>(strlen(g_TxqOnCpuList)), g_CpuTxqMask,
                                       QN_CPU_MASK_BITS);
    if (ret == 0)
        ret = QN_WorkerSetBuild(&s_TxqWorkers, g_CpuTxqMask);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error mod param g_TxqOnCpuList=\"%s\"\n", g_TxqOnCpuList);
        return ret;
    }
    s_TxqEnable.store(1, std::memory_order_release);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO,
           "Processor Txq inited. Txq worker number %d, first 64 bitmap = 0x%lx\n", (int)QN_TxqWorkerNum(),
           (unsigned long)g_CpuTxqMask[0]);
    return 0;
}

void QN_TxqWorkerModExit(void)
{
    bool had = s_TxqEnable.exchange(0, std::memory_order_acq_rel) != 0;
    QN_WorkerSetRelease(&s_TxqWorkers);
    if (had)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Txq Task Mod exited... \n");
}

int QN_BaseSendPacket(uint8_t EngineId, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    uint8_t count = QN_TxqWorkerNum();
    QN_WORKER_QUEUE *w = nullptr;
    if (s_TxqEnable.load(std::memory_order_acquire) != 0 && count != 0)
        w = QN_WorkerSetGet(&s_TxqWorkers, static_cast<uint8_t>(EngineId % count));
    // Disabled (or no worker to take it): transmit on this thread.
    if (w == nullptr)
        return QN_ProcessorEngineOps()->SendPacket(EngineId, Packet, Transit);
    Packet->WorkerPriData[QN_TXQ_WORKER_ENGINE_OFFSET] = EngineId;
    memcpy(&Packet->WorkerPriData[QN_TXQ_WORKER_TRANSIT_OFFSET], Transit, sizeof(ORV_TRANSIT));
    QN_WorkerQueuePut(w, Packet, QN_PROCESSOR_TASK_TXQ_WORKER);
    return 0;
}

int QN_TxqWorker(uint8_t Index, uint16_t Budget)
{
    QN_WORKER_QUEUE *w = QN_WorkerSetGet(&s_TxqWorkers, Index);
    if (w == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error Txq taskid %d (gs_TxqWorkerNum=%d),curr cpu %d\n",
               (int)Index, (int)QN_TxqWorkerNum(), 0);
        return 0;
    }
    int taken = 0;
    QN_OPAQUE_PACKET *pkt;
    while (taken < Budget && (pkt = QN_WorkerQueueTake(w)) != nullptr) {
        taken++;
        ORV_TRANSIT transit;
        memcpy(&transit, &pkt->WorkerPriData[QN_TXQ_WORKER_TRANSIT_OFFSET], sizeof(transit));
        QN_ProcessorEngineOps()->SendPacket(pkt->WorkerPriData[QN_TXQ_WORKER_ENGINE_OFFSET], pkt, &transit);
    }
    return taken;
}

uint8_t QN_TxqWorkerNum(void)
{
    return s_TxqWorkers.Num.load(std::memory_order_acquire);
}

uint32_t QN_TxqWorkerIsEnable(void)
{
    return s_TxqEnable.load(std::memory_order_acquire);
}

uint8_t QN_TxqWorkerGetCpuId(uint8_t Index)
{
    QN_WORKER_QUEUE *w = QN_WorkerSetGet(&s_TxqWorkers, Index);
    return w != nullptr ? w->CpuId : QN_PROCESSOR_NO_WORKER;
}

uint32_t QN_TxqWorkerPktsInQueue(uint8_t Index)
{
    QN_WORKER_QUEUE *w = QN_WorkerSetGet(&s_TxqWorkers, Index);
    return w != nullptr ? QN_QueueCount(w->Queue) : 0;
}

int QN_TxqWorkerStats(uint8_t Index, QN_TXQ_WORKER_STATS *Stats)
{
    QN_WORKER_QUEUE *w = QN_WorkerSetGet(&s_TxqWorkers, Index);
    if (w == nullptr || Stats == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error DP Txq taskid %d or Stats=%p\n", (int)Index,
               static_cast<void *>(Stats));
        return 0;
    }
    Stats->TxqWorkerEnqueuePkt = w->EnqueuePkt.load(std::memory_order_relaxed);
    Stats->TxqWorkerProcessPkt = w->ProcessPkt.load(std::memory_order_relaxed);
    Stats->TxqWorkerCrossCorePkt = w->CrossCorePkt.load(std::memory_order_relaxed);
    Stats->TxqWorkerEnQueueFullDiscard = w->EnQueueFullDiscard.load(std::memory_order_relaxed);
    return 1;
}
