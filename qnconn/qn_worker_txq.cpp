#include "qnconn/qn_worker_txq.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "qnconn/qn_processor.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_bitset.h"

const char *g_TxqOnCpuList = nullptr;
uint64_t g_CpuTxqMask[2];

namespace {

std::atomic<uint32_t> s_TxqEnable{0}; // gs_TxqEnable
std::atomic<QN_TXQ_WORKER *> s_Workers{nullptr};
std::atomic<uint8_t> s_TxqWorkerNum{0}; // gs_TxqWorkerNum
int s_WorkersModId = -1;

QN_TXQ_WORKER *Worker(uint8_t Index)
{
    QN_TXQ_WORKER *workers = s_Workers.load(std::memory_order_acquire);
    if (workers == nullptr || Index >= s_TxqWorkerNum.load(std::memory_order_acquire))
        return nullptr;
    return &workers[Index];
}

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
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error mod param g_TxqOnCpuList=\"%s\"\n", g_TxqOnCpuList);
        return ret;
    }
    uint32_t count = 0;
    for (uint32_t cpu = 0; cpu < QN_CPU_MASK_BITS; cpu++)
        count += QN_TestBit(g_CpuTxqMask, cpu) ? 1 : 0;
    // Engines pick their worker by id modulo the count: a list that selects no CPU cannot run.
    if (count == 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error mod param g_TxqOnCpuList=\"%s\" selects no cpu\n",
               g_TxqOnCpuList);
        return -EINVAL;
    }
    int modId = QN_ProcessorMemModId();
    void *mem = QN_MemZeroAlloc_NoTrace(modId, sizeof(QN_TXQ_WORKER) * count, 0);
    if (mem == nullptr)
        return -ENOMEM;
    QN_TXQ_WORKER *workers = static_cast<QN_TXQ_WORKER *>(mem);
    for (uint32_t i = 0; i < count; i++)
        new (&workers[i]) QN_TXQ_WORKER();
    s_WorkersModId = modId;
    s_Workers.store(workers, std::memory_order_release);
    s_TxqWorkerNum.store(static_cast<uint8_t>(count), std::memory_order_release);
    uint32_t index = 0;
    for (uint32_t cpu = 0; cpu < QN_CPU_MASK_BITS && index < count; cpu++) {
        if (!QN_TestBit(g_CpuTxqMask, cpu))
            continue;
        QN_TXQ_WORKER *w = &workers[index];
        w->CpuId = static_cast<uint8_t>(cpu);
        w->Index = static_cast<uint8_t>(index);
        if (!QN_QueueInit(&w->Queue)) {
            QN_TxqWorkerModExit();
            return -ENOMEM;
        }
        index++;
    }
    s_TxqEnable.store(1, std::memory_order_release);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO,
           "Processor Txq inited. Txq worker number %d, first 64 bitmap = 0x%lx\n", (int)count,
           (unsigned long)g_CpuTxqMask[0]);
    return 0;
}

void QN_TxqWorkerModExit(void)
{
    s_TxqEnable.store(0, std::memory_order_release);
    QN_TXQ_WORKER *workers = s_Workers.load(std::memory_order_acquire);
    uint8_t count = s_TxqWorkerNum.load(std::memory_order_acquire);
    s_TxqWorkerNum.store(0, std::memory_order_release);
    s_Workers.store(nullptr, std::memory_order_release);
    if (workers == nullptr)
        return;
    for (uint8_t i = 0; i < count; i++) {
        QN_QueueRelease(workers[i].Queue);
        workers[i].~QN_TXQ_WORKER();
    }
    QN_MemFree_NoTrace(s_WorkersModId, workers);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Txq Task Mod exited... \n");
}

int QN_BaseSendPacket(uint8_t EngineId, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    uint8_t count = s_TxqWorkerNum.load(std::memory_order_acquire);
    // Disabled, or enabled without a worker: transmit on this thread.
    if (s_TxqEnable.load(std::memory_order_acquire) == 0 || count == 0)
        return QN_TxqSendPacket(EngineId, Packet, Transit);
    QN_TXQ_WORKER *w = Worker(static_cast<uint8_t>(EngineId % count));
    if (w == nullptr)
        return QN_TxqSendPacket(EngineId, Packet, Transit);
    Packet->WorkerPriData[QN_TXQ_WORKER_ENGINE_OFFSET] = EngineId;
    memcpy(&Packet->WorkerPriData[QN_TXQ_WORKER_TRANSIT_OFFSET], Transit, sizeof(ORV_TRANSIT));
    if (!QN_QueueInsert(Packet, w->Queue, QN_PACKET_QUEUE_RESERVE)) {
        w->TxqWorkerEnQueueFullDiscard.fetch_add(1, std::memory_order_relaxed);
        QN_OpaquePacketDestory(Packet);
        return 0;
    }
    w->TxqWorkerEnqueuePkt.fetch_add(1, std::memory_order_relaxed);
    if (w->CpuId != 0)
        w->TxqWorkerCrossCorePkt.fetch_add(1, std::memory_order_relaxed);
    QN_ProcessorSched(w->CpuId, QN_PROCESSOR_TASK_TXQ_WORKER);
    return 0;
}

int QN_TxqWorker(uint8_t Index, uint16_t Budget)
{
    QN_TXQ_WORKER *w = Worker(Index);
    if (w == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error Txq taskid %d (gs_TxqWorkerNum=%d),curr cpu %d\n",
               (int)Index, (int)QN_TxqWorkerNum(), 0);
        return 0;
    }
    int taken = 0;
    while (taken < Budget) {
        QN_OPAQUE_PACKET *pkt = QN_QueueGetOnePacket(w->Queue);
        if (pkt == nullptr)
            break;
        taken++;
        w->TxqWorkerProcessPkt.store(w->TxqWorkerProcessPkt.load(std::memory_order_relaxed) + 1,
                                     std::memory_order_relaxed);
        ORV_TRANSIT transit;
        memcpy(&transit, &pkt->WorkerPriData[QN_TXQ_WORKER_TRANSIT_OFFSET], sizeof(transit));
        QN_TxqSendPacket(pkt->WorkerPriData[QN_TXQ_WORKER_ENGINE_OFFSET], pkt, &transit);
    }
    return taken;
}

uint8_t QN_TxqWorkerNum(void)
{
    return s_TxqWorkerNum.load(std::memory_order_acquire);
}

uint32_t QN_TxqWorkerIsEnable(void)
{
    return s_TxqEnable.load(std::memory_order_acquire);
}

uint8_t QN_TxqWorkerGetCpuId(uint8_t Index)
{
    QN_TXQ_WORKER *w = Worker(Index);
    return w != nullptr ? w->CpuId : QN_PROCESSOR_NO_WORKER;
}

uint32_t QN_TxqWorkerPktsInQueue(uint8_t Index)
{
    QN_TXQ_WORKER *w = Worker(Index);
    return w != nullptr ? QN_QueueCount(w->Queue) : 0;
}

int QN_TxqWorkerStats(uint8_t Index, QN_TXQ_WORKER_STATS *Stats)
{
    QN_TXQ_WORKER *w = Worker(Index);
    if (w == nullptr || Stats == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error DP Txq taskid %d or Stats=%p\n", (int)Index,
               static_cast<void *>(Stats));
        return 0;
    }
    Stats->TxqWorkerEnqueuePkt = w->TxqWorkerEnqueuePkt.load(std::memory_order_relaxed);
    Stats->TxqWorkerProcessPkt = w->TxqWorkerProcessPkt.load(std::memory_order_relaxed);
    Stats->TxqWorkerCrossCorePkt = w->TxqWorkerCrossCorePkt.load(std::memory_order_relaxed);
    Stats->TxqWorkerEnQueueFullDiscard = w->TxqWorkerEnQueueFullDiscard.load(std::memory_order_relaxed);
    return 1;
}
